// The 128-byte result record: the outcome of an exchange, a file operation
// or a client's update request. A wire format: it travels in CPG headers to
// the peer and in command-socket replies to local clients. Layout of the
// 32-bit little-endian target; see docs/wire-formats.md.
#pragma once

#include <cstdarg>
#include <cstddef>
#include <cstdint>

// End flags.
inline constexpr uint32_t RESULT_LOCAL_ERROR = 0x02;
inline constexpr uint32_t RESULT_SYNC_ERROR = 0x04;
inline constexpr uint32_t RESULT_EXPECTED = 0x08;
inline constexpr uint32_t RESULT_FILE_ERROR = 0x10;
inline constexpr uint32_t END_NO_EXCHANGE = 0x20;

inline constexpr size_t kResultReasonSize = 116;

struct result_record {
  uint8_t success;    // non-zero: no error
  uint8_t local_ok;   // the operation took effect on this EM
  uint8_t remote_ok;  // nothing stopped it from reaching the peer
  uint8_t expected;   // an expected refusal of a client request
  uint8_t failed;     // non-zero: the record holds an error
  uint8_t spare[3];   // zero
  uint32_t peer_present;  // 'Y' or 'N' once an exchange ended, else 0
  char reason[kResultReasonSize];  // NUL-terminated; empty on success
};
static_assert(sizeof(result_record) == 128);
static_assert(offsetof(result_record, success) == 0);
static_assert(offsetof(result_record, local_ok) == 1);
static_assert(offsetof(result_record, remote_ok) == 2);
static_assert(offsetof(result_record, expected) == 3);
static_assert(offsetof(result_record, failed) == 4);
static_assert(offsetof(result_record, peer_present) == 8);
static_assert(offsetof(result_record, reason) == 12);

extern "C" {
// Fills the whole record from `flags` and the printf-style reason (format
// may be NULL). Thread-safe. How local_ok and remote_ok follow from the
// flags is in docs/platform.md. peer_present is set to 0.
void storage_cfg_set_result(result_record *rec, uint32_t flags, const char *format, ...)
    __attribute__((format(printf, 3, 4)));
void storage_cfg_set_result_v(result_record *rec, uint32_t flags, const char *format,
                              va_list args) __attribute__((format(printf, 3, 0)));
}
