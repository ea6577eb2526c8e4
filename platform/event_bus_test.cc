// The event bus: mask filtering, record sizes, stale receivers, slow
// receivers, time-outs.
#include "platform/event_bus.h"

#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "platform/event_frame.h"
#include "platform/paths.h"

namespace {

constexpr uint32_t kFaultCode = 0x80000702;
constexpr uint32_t kPlatformCode = 0x40000101;

struct event {
  uint32_t code = 0;
  std::vector<uint8_t> record;
};

// Receives one event, or fails the test.
bool receive(int handle, event *e, int timeout_ms = 2000) {
  // The buffer takes the largest record, so a failure here is never due to its size.
  e->record.assign(kEventMaxRecord, 0);
  size_t len = e->record.size();
  if (event_receive(handle, &e->code, e->record.data(), &len, timeout_ms) != 0) return false;
  e->record.resize(len);
  return true;
}

// Checks for ETIMEDOUT as well, so that a bad handle or other error does not pass for an empty
// queue.
bool nothing_waiting(int handle) {
  event e;
  return !receive(handle, &e, 50) && errno == ETIMEDOUT;
}

// Gives 3, 10, 17 and so on, wrapping at 256. The sequence repeats only after 256 bytes, so a
// shifted or damaged record does not compare equal by chance.
std::vector<uint8_t> pattern(size_t n) {
  std::vector<uint8_t> v(n);
  for (size_t i = 0; i < n; i++) v[i] = uint8_t(i * 7 + 3);
  return v;
}

// Counts the entries that do not start with a dot; a missing folder counts as empty.
size_t bus_files() {
  size_t n = 0;
  DIR *d = opendir(em_paths::kBusDir);
  if (d == nullptr) return 0;
  while (dirent *e = readdir(d)) n += e->d_name[0] != '.';
  closedir(d);
  return n;
}

TEST(EventBus, SendWithoutReceiversSucceeds) {
  EXPECT_EQ(event_ipc_client(), 0);
  EXPECT_EQ(event_send(kPlatformCode, "x", 1), 0);
}

TEST(EventBus, ReceiversGetTheClassesTheirMaskSelects) {
  // The low bits of this mask must have no effect. Code 0x00000101 shares them but has a zero
  // class byte, so it may reach no receiver.
  int platform = event_register_receiver(0x40000101);
  int faults = event_register_receiver(0x80000000);
  int all = event_register_receiver(0xFF000000);
  ASSERT_GE(platform, 0);
  ASSERT_GE(faults, 0);
  ASSERT_GE(all, 0);
  EXPECT_EQ(event_name_receiver(platform, "kova_events"), 0);

  std::vector<uint8_t> fault = pattern(1036);
  ASSERT_EQ(event_send(kPlatformCode, "abc", 3), 0);
  ASSERT_EQ(event_send(kFaultCode, fault.data(), fault.size()), 0);
  // Class 0x01 is selected only by the 0xFF000000 mask, so this event shows up in `all` alone.
  ASSERT_EQ(event_send(0x01000001, "other class", 11), 0);
  ASSERT_EQ(event_send(0x00000101, "no class", 8), 0);

  event e;
  ASSERT_TRUE(receive(platform, &e));
  EXPECT_EQ(e.code, kPlatformCode);
  EXPECT_EQ(e.record, std::vector<uint8_t>({'a', 'b', 'c'}));
  EXPECT_TRUE(nothing_waiting(platform));

  ASSERT_TRUE(receive(faults, &e));
  EXPECT_EQ(e.code, kFaultCode);
  EXPECT_EQ(e.record, fault);
  EXPECT_TRUE(nothing_waiting(faults));

  // Reads until 50 ms pass without an event, so the comparison checks the order and also that
  // nothing extra arrived.
  std::vector<uint32_t> codes;
  while (receive(all, &e, 50)) codes.push_back(e.code);
  EXPECT_EQ(codes, std::vector<uint32_t>({kPlatformCode, kFaultCode, 0x01000001}));

  event_close_receiver(platform);
  event_close_receiver(faults);
  event_close_receiver(all);
  // Closing must remove the socket files. This counts the whole folder, so a receiver left open by
  // another test would fail it too.
  EXPECT_EQ(bus_files(), 0u);
}

TEST(EventBus, RecordSizesUpTo64KiB) {
  int r = event_register_receiver(0x40000000);
  ASSERT_GE(r, 0);
  std::vector<uint8_t> biggest = pattern(kEventMaxRecord);
  ASSERT_EQ(event_send(kPlatformCode, biggest.data(), biggest.size()), 0);
  ASSERT_EQ(event_send(kPlatformCode, nullptr, 0), 0);
  // The length is checked before the record is touched, so the byte past the vector's end is never
  // read.
  EXPECT_EQ(event_send(kPlatformCode, biggest.data(), biggest.size() + 1), -1);
  EXPECT_EQ(errno, EMSGSIZE);

  event e;
  ASSERT_TRUE(receive(r, &e));
  EXPECT_EQ(e.record, biggest);
  ASSERT_TRUE(receive(r, &e));
  EXPECT_TRUE(e.record.empty());

  // A buffer too small for the record: the event is dropped, the size told.
  ASSERT_EQ(event_send(kPlatformCode, biggest.data(), 100), 0);
  uint8_t small[10];
  size_t len = sizeof small;
  EXPECT_EQ(event_receive(r, nullptr, small, &len, 2000), -1);
  EXPECT_EQ(errno, EMSGSIZE);
  EXPECT_EQ(len, 100u);
  event_close_receiver(r);
}

TEST(EventBus, StaleReceiverFileIsRemovedAndOthersStillGetTheEvent) {
  int live = event_register_receiver(0x40000000);
  ASSERT_GE(live, 0);
  // A receiver whose process ended without closing it: a bound socket file
  // that no socket listens on any more.
  const std::string stale = std::string(em_paths::kBusDir) + "/999999-0-ff000000.sock";
  // Closing a bound socket leaves its file behind, and a send to it then fails with ECONNREFUSED.
  // The name must have the form that event_send parses, and its mask ff000000 matches
  // kPlatformCode; otherwise the file would be skipped and stay.
  int fd = socket(AF_UNIX, SOCK_DGRAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strcpy(addr.sun_path, stale.c_str());
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr), 0);
  close(fd);
  ASSERT_EQ(access(stale.c_str(), F_OK), 0);

  // A stale receiver is not a delivery failure, hence 0.
  EXPECT_EQ(event_send(kPlatformCode, "e", 1), 0);
  EXPECT_NE(access(stale.c_str(), F_OK), 0) << "stale receiver file not removed";
  event e;
  EXPECT_TRUE(receive(live, &e));
  event_close_receiver(live);
}

TEST(EventBus, SlowReceiverLosesNothing) {
  // More events than a datagram queue holds: the sender waits for room.
  constexpr int kEvents = 300;
  int r = event_register_receiver(0x80000000);
  ASSERT_GE(r, 0);
  std::vector<uint32_t> got;
  std::thread reader([&] {
    event e;
    // The count is tested first, so the reader ends right after the last event instead of waiting
    // 10 seconds for another. Only this thread touches `got` until the join.
    while (got.size() < size_t(kEvents) && receive(r, &e, 10000)) {
      got.push_back(le::get_u32(e.record.data()));
      // Pausing after every 50 events lets the sender get ahead and fill the queue.
      if (got.size() % 50 == 0) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  });
  std::vector<uint8_t> rec(2048);
  for (int i = 0; i < kEvents; i++) {
    // The first four bytes carry the sequence number, which lets the final loop detect lost,
    // repeated or reordered events.
    le::put_u32(rec.data(), uint32_t(i));
    ASSERT_EQ(event_send(kFaultCode, rec.data(), rec.size()), 0) << i;
  }
  reader.join();
  ASSERT_EQ(got.size(), size_t(kEvents));
  for (int i = 0; i < kEvents; i++) EXPECT_EQ(got[size_t(i)], uint32_t(i));
  event_close_receiver(r);
}

TEST(EventBus, BadHandlesAndTimeOut) {
  event e;
  // Handle 5 is within the table but not registered, whereas -1 below is out of range. Both are
  // refused.
  EXPECT_FALSE(receive(5, &e, 10));
  EXPECT_EQ(errno, EINVAL);
  EXPECT_EQ(event_name_receiver(-1, "x"), -1);
  int r = event_register_receiver(0x40000000);
  ASSERT_GE(r, 0);
  EXPECT_FALSE(receive(r, &e, 100));
  EXPECT_EQ(errno, ETIMEDOUT);
  event_close_receiver(r);
}

TEST(EventFrame, DecodeSplitsCodeAndRecordAndRejectsBadLengths) {
  struct Case {
    size_t n;
    bool ok;
  };
  // The lengths sit on both sides of each limit: 3 and 4 around the header size, 65540 and 65541
  // around the largest frame.
  const Case cases[] = {{0, false},
                        {3, false},
                        {4, true},
                        {5, true},
                        {kEventFrameMax, true},
                        {kEventFrameMax + 1, false}};
  // One byte longer than the largest frame, so even the oversized case describes memory that
  // exists.
  std::vector<uint8_t> dgram(kEventFrameMax + 1, 0xEE);
  event_frame_header h = event_frame_encode(0x80000702);
  std::memcpy(dgram.data(), h.code, 4);
  // Little-endian order puts 0x80000702 in memory as 02 07 00 80, with the class byte last.
  EXPECT_EQ(dgram[0], 0x02);
  EXPECT_EQ(dgram[3], 0x80);
  for (const Case &c : cases) {
    event_frame_view v{};
    EXPECT_EQ(event_frame_decode(dgram.data(), c.n, &v) == 0, c.ok) << c.n;
    if (c.ok) {
      EXPECT_EQ(v.code, 0x80000702u);
      EXPECT_EQ(v.record, dgram.data() + 4);
      EXPECT_EQ(v.record_len, c.n - 4);
    } else {
      EXPECT_EQ(errno, EMSGSIZE);
    }
  }
}

}  // namespace
