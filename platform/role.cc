// EM role and identity from the per-EM configuration, and the small
// platform notifications (replicated data, overrun health).
#include "platform/role.h"

#include <errno.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

#include "platform/dbg.h"
#include "platform/em_config.h"
#include "platform/file_util.h"
#include "platform/paths.h"

namespace {

constexpr const char *kSource = "platform/role";
constexpr int kDefaultBay = 1;
constexpr int kLastReplicatedItem = 13;

// A bay number from the configuration: 1 or 2, else `fallback`.
int bay_value(const char *key, int fallback) {
  std::string v = em_config_value(key, "");
  if (v == "1") return 1;
  if (v == "2") return 2;
  return fallback;
}

}  // namespace

extern "C" int this_em_is_active(void) {
  // Only an explicit "standby" (or an unknown word) makes this EM standby;
  // an EM without configuration is a lone, active EM.
  return em_config_value("role", "active") == "active" ? 1 : 0;
}

extern "C" int get_local_em_bay_num(void) {
  return bay_value("bay", kDefaultBay);
}

extern "C" int get_my_mate_em_num(void) {
  return bay_value("mate", 3 - get_local_em_bay_num());
}

extern "C" int get_ifname(char *buf, int size, int, int) {
  if (buf == nullptr || size <= 0) return 0;
  std::string name = em_config_value("ifname", "lo");
  if (name.empty() || name.size() >= size_t(size)) {
    buf[0] = '\0';
    return 0;
  }
  std::memcpy(buf, name.c_str(), name.size() + 1);
  return 1;
}

extern "C" void getGmTimeasStr(int size, char *buf) {
  if (buf == nullptr || size <= 0) return;
  time_t now = time(nullptr);
  tm utc{};
  gmtime_r(&now, &utc);
  if (strftime(buf, size_t(size), "%Y-%m-%dT%H:%M:%SZ", &utc) == 0) buf[0] = '\0';
}

extern "C" int use_replicated_data(int item, int flags) {
  if (item < 0 || item > kLastReplicatedItem) {
    DbgOutput(kSource, __LINE__, __func__, 4, "use_replicated_data(item=%d): no such item", item);
    errno = EINVAL;
    return -1;
  }
  DbgOutput(kSource, __LINE__, __func__, 6, "use_replicated_data(item=%d)", item);
  (void)flags;
  return 0;
}

extern "C" void rpc_set_subscription_overrun_health_status(int status) {
  const std::string path = std::string(em_paths::kRunDir) + "/kova_overrun_health";
  const std::string text = std::to_string(status) + "\n";
  if (em_platform::make_dirs(em_paths::kRunDir, 0755) != 0 ||
      em_platform::write_file_atomically(path, text.data(), text.size(), 0644) != 0) {
    DbgOutput(kSource, __LINE__, __func__, 3, "cannot write %s: %s", path.c_str(),
              std::strerror(errno));
    return;
  }
  DbgOutput(kSource, __LINE__, __func__, 6, "subscription overrun health status %d", status);
}
