/*
 * Holds the one set of diagnostic settings and the test that compares a file path with one of its
 * error-injection paths.
 */
#include "redundancy_health/pairmirror/frame/diag_params.h"

#include <cerrno>
#include <cstring>

#include "redundancy_health/pairmirror/frame/assertions.h"

diag_params g_diag_params = {PTHREAD_MUTEX_INITIALIZER, false, false, {}, {}, {}, {}, 0};

bool have_error_injection(const char *configured_path, const char *path) {
  bool hit;
  {
    EM_LOCK_GUARD(held, &g_diag_params.mutex);
    hit = configured_path[0] != '\0' && std::strcmp(configured_path, path) == 0;
  }
  // Set after the guard's scope has ended, so unlocking cannot overwrite EDOM.
  if (hit) errno = EDOM;
  return hit;
}
