// The responder applying whole files pushed by the peer, without corosync:
// a recording multicast stands in for the group. The first file of a
// folder clears the way to it; whatever a local process then puts in the
// way of the next file of that folder, in the same exchange, goes as well,
// and nothing is ever written through a link.
#include "redundancy_health/pairmirror/protocol/apply_update.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "redundancy_health/pairmirror/catalogue/replicated_areas.h"
#include "redundancy_health/pairmirror/protocol/cpg_send.h"
#include "redundancy_health/pairmirror/protocol/file_replacement.h"
#include "redundancy_health/pairmirror/protocol/testing/group_stand_in.h"
#include "redundancy_health/pairmirror/protocol/testing/peer_message_bytes.h"
#include "redundancy_health/pairmirror/protocol/update_message.h"
#include "testing/test_util.h"

namespace fs = std::filesystem;

namespace {

// The result of every acknowledgement sent: true when it reports a failure.
std::vector<bool> g_ack_failed;

int recording_mcast(uint64_t, const struct iovec *iov, unsigned int) {
  cpg_header h = cpg_wire::decode(static_cast<const uint8_t *>(iov[0].iov_base));
  if (h.command == MSG_UPDATE_ACK) g_ack_failed.push_back(h.result.failed != 0);
  return CS_OK;
}

const std::string kFolder = std::string(kAreaRoots[0]) + "cleared";
const std::string kElsewhere = std::string(kAreaRoots[0]) + "elsewhere";

void push_whole(const std::string &relative_path, const std::string &data) {
  update_wire::fields f{};
  f.update_type = PUSH_REQ;
  f.data_valid = 1;
  f.area = 0;
  f.file_size = uint32_t(data.size());
  f.end_offs = uint32_t(data.size());
  peer_bytes::Bytes msg =
      peer_bytes::update_message(f, relative_path, peer_bytes::Bytes(data.begin(), data.end()));
  on_update_chunk(&g_context, msg.data(), msg.size());
}

struct obstacle_case {
  const char *name;
  void (*place)();
};

const obstacle_case kObstacles[] = {
    {"nothing", [] {}},
    {"link at the name", [] { fs::create_symlink(kElsewhere + "/target", kFolder + "/second"); }},
    {"folder at the name",
     [] {
       fs::create_directories(kFolder + "/second/inner");
       test_util::write_file(kFolder + "/second/inner/file", "inner");
     }},
    {"folder removed", [] { fs::remove_all(kFolder); }},
    {"folder replaced by a file",
     [] {
       fs::remove_all(kFolder);
       test_util::write_file(kFolder, "a file");
     }},
    {"folder replaced by a link to another folder",
     [] {
       fs::remove_all(kFolder);
       fs::create_directory_symlink(kElsewhere, kFolder);
     }},
};

class ApplyWholeFiles : public testing::TestWithParam<obstacle_case> {
 protected:
  void SetUp() override {
    reset_context_without_group(ST_PEERLOCK, recording_mcast);
    fs::remove_all(kFolder);
    fs::remove_all(kElsewhere);
    fs::create_directories(kElsewhere);
    test_util::write_file(kElsewhere + "/target", "not to be written");
    g_ack_failed.clear();
  }
  void TearDown() override {
    discard_copies();  // the exchange ends
    fs::remove_all(kFolder);
    fs::remove_all(kElsewhere);
  }
};

TEST_P(ApplyWholeFiles, ObstacleBeforeTheSecondFileOfAFolderGoes) {
  push_whole("cleared/first", "first file");
  GetParam().place();
  push_whole("cleared/second", "second file");

  EXPECT_EQ(g_ack_failed, (std::vector<bool>{false, false}));
  struct stat st;
  ASSERT_EQ(lstat(kFolder.c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  ASSERT_EQ(lstat((kFolder + "/second").c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(test_util::read_file(kFolder + "/second"), "second file");
  EXPECT_EQ(test_util::read_file(kElsewhere + "/target"), "not to be written");
  EXPECT_FALSE(fs::exists(kElsewhere + "/second"));
}

// A folder above the file's folder moved out of the way and replaced by a
// link to where it went: the folder is still the same one through the
// link, but the next file must not be written through it.
TEST_F(ApplyWholeFiles, LinkSwappedInAboveTheFolderIsNotFollowed) {
  push_whole("cleared/sub/first", "first file");
  fs::rename(kFolder, kElsewhere + "/moved");
  fs::create_directory_symlink(kElsewhere + "/moved", kFolder);
  push_whole("cleared/sub/second", "second file");

  EXPECT_EQ(g_ack_failed, (std::vector<bool>{false, false}));
  struct stat st;
  ASSERT_EQ(lstat(kFolder.c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  EXPECT_EQ(test_util::read_file(kFolder + "/sub/second"), "second file");
  EXPECT_FALSE(fs::exists(kElsewhere + "/moved/sub/second"));
}

INSTANTIATE_TEST_SUITE_P(Obstacles, ApplyWholeFiles, testing::ValuesIn(kObstacles),
                         [](const testing::TestParamInfo<obstacle_case> &info) {
                           std::string name = info.param.name;
                           for (char &c : name)
                             if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
                           return name;
                         });

}  // namespace
