#include "redundancy_health/pairmirror/frame/diag_params.h"

#include <cerrno>
#include <cstring>

#include "redundancy_health/pairmirror/frame/assertions.h"

diag_params g_diag_params = {PTHREAD_MUTEX_INITIALIZER, false, false, {}, {}, {}, {}, 0};

bool have_error_injection(const char *configured_path, const char *path) {
  EM_CHECK_ZERO(pthread_mutex_lock(&g_diag_params.mutex));
  bool hit = configured_path[0] != '\0' && std::strcmp(configured_path, path) == 0;
  EM_CHECK_ZERO(pthread_mutex_unlock(&g_diag_params.mutex));
  if (hit) errno = EDOM;
  return hit;
}
