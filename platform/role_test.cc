// Role and identity from the per-EM configuration, re-read when it changes;
// the small notifications.
#include "platform/role.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "platform/em_config.h"
#include "platform/paths.h"
#include "testing/test_util.h"

namespace {

// Replaces the configuration the way a role change does: a new file.
void write_config(const std::string &text) {
  // The temporary name lies in the same folder, so the rename stays on one file system and a
  // reader finds either the old file or the new one, whole.
  const std::string tmp = std::string(em_paths::kConfigFile) + ".new";
  test_util::write_file(tmp, text);
  // A failed assertion leaves only this helper; the calling test runs on.
  ASSERT_EQ(rename(tmp.c_str(), em_paths::kConfigFile), 0);
}

std::string ifname() {
  char buf[16] = "?";
  return get_ifname(buf, sizeof buf, 0, 0) ? buf : "<none>";
}

// The file is missing, replaced, rewritten in place and removed in turn, and the very next query
// must show each change.
TEST(Role, DefaultsWithoutConfigurationThenFollowsTheFile) {
  unlink(em_paths::kConfigFile);
  EXPECT_EQ(this_em_is_active(), 1);
  EXPECT_EQ(get_local_em_bay_num(), 1);
  EXPECT_EQ(get_my_mate_em_num(), 2);
  EXPECT_EQ(ifname(), "lo");
  EXPECT_EQ(em_config_value("cmd_group", ""), "");

  // There is no mate line, so the mate is 3 minus the bay: 3 - 2 = 1. The comment line and the
  // spaces around "=" must be accepted.
  write_config("# EM 2\nrole = standby\nbay=2\nifname=eth7\ncmd_group=emadmin\n");
  EXPECT_EQ(this_em_is_active(), 0);
  EXPECT_EQ(get_local_em_bay_num(), 2);
  EXPECT_EQ(get_my_mate_em_num(), 1) << "mate follows from the bay";
  EXPECT_EQ(ifname(), "eth7");
  EXPECT_EQ(em_config_value("cmd_group", ""), "emadmin");

  // A failover: the role changes at run time.
  write_config("role=active\nbay=2\nmate=1\n");
  EXPECT_EQ(this_em_is_active(), 1);
  // The new file names no interface, so the default returns and eth7 must not linger.
  EXPECT_EQ(ifname(), "lo");

  // Rewritten in place with a different size.
  test_util::write_file(em_paths::kConfigFile, "role=standby\nbay=2\n");
  // The text shrinks from 25 bytes to 19, so the size alone tells the two versions apart.
  EXPECT_EQ(this_em_is_active(), 0);

  unlink(em_paths::kConfigFile);
  EXPECT_EQ(this_em_is_active(), 1);
  EXPECT_EQ(get_local_em_bay_num(), 1);
}

// Bay 7 falls back to 1 and the empty mate to 3 - 1 = 2. The interface name has 26 characters, too
// many for 16 bytes, so it is refused and the buffer emptied instead of cut short.
TEST(Role, UnusableValuesFallBackSafely) {
  write_config("role=primary\nbay=7\nmate=\nifname=an_interface_name_too_long\n");
  EXPECT_EQ(this_em_is_active(), 0) << "only 'active' makes an EM active";
  EXPECT_EQ(get_local_em_bay_num(), 1);
  EXPECT_EQ(get_my_mate_em_num(), 2);
  char buf[16] = "?";
  EXPECT_EQ(get_ifname(buf, sizeof buf, 0, 0), 0);
  EXPECT_STREQ(buf, "");
  unlink(em_paths::kConfigFile);
}

TEST(Role, GmTimeAndNotifications) {
  char when[80];
  getGmTimeasStr(sizeof when, when);
  // The count of six conversions does not cover the final "Z". %n is reached only after it
  // matched, so used stays 0 if it is absent.
  int y, mo, d, h, mi, sec, used = 0;
  EXPECT_EQ(std::sscanf(when, "%4d-%2d-%2dT%2d:%2d:%2dZ%n", &y, &mo, &d, &h, &mi, &sec, &used), 6)
      << when;
  EXPECT_EQ(std::strlen(when), 20u) << when;
  EXPECT_EQ(size_t(used), std::strlen(when)) << when;

  // 13 is the last item number accepted.
  EXPECT_EQ(use_replicated_data(13, 0), 0);
  EXPECT_EQ(use_replicated_data(14, 0), -1);
  rpc_set_subscription_overrun_health_status(3);
  EXPECT_EQ(test_util::read_file(std::string(em_paths::kRunDir) + "/kova_overrun_health"), "3\n");
  rpc_set_subscription_overrun_health_status(1);
  EXPECT_EQ(test_util::read_file(std::string(em_paths::kRunDir) + "/kova_overrun_health"), "1\n");

  std::string log = test_util::read_file(em_paths::kDebugLog);
  // The newline ties the match to the end of the message, so a longer number or a refusal cannot
  // match.
  EXPECT_NE(log.find("use_replicated_data(item=13)\n"), std::string::npos) << log;
  EXPECT_NE(log.find("subscription overrun health status 3\n"), std::string::npos) << log;
}

}  // namespace
