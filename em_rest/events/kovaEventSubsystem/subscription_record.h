// Stored and transmitted layouts of subscriptions: the 1424-byte
// subscription record (stored item and get replies) and the create and
// update requests of the command socket 2203. Layout of the 32-bit
// little-endian target; see docs/wire-formats.md. The structs give the
// field names and offsets; the encode/decode functions move the bytes
// explicitly in little-endian order, so nothing depends on the host.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "em_rest/events/kovaEventSubsystem/subscription.h"

inline constexpr size_t SUBSCRIPTION_RECORD_SIZE = 1424;
inline constexpr size_t SUBSCRIPTION_CREATE_REQUEST_SIZE = 1328;
inline constexpr size_t SUBSCRIPTION_UPDATE_REQUEST_SIZE = 1304;
inline constexpr size_t SUBSCRIPTION_ID_REQUEST_SIZE = 8;
// Offset of the overrun flag in the get-all reply.
inline constexpr size_t SUBSCRIPTION_RECORD_OVERRUN_OFFSET = 1416;
// Header of the stored item "kova_event_subscription": count, next id.
inline constexpr size_t SUBSCRIPTION_FILE_HEADER_SIZE = 12;

struct subscription_record {
  int64_t id;
  char created[KOVA_CREATED_SIZE];
  char destination[KOVA_DESTINATION_SIZE];
  int32_t event_type_count;
  int32_t event_types[KOVA_MAX_EVENT_TYPES];
  char http_headers[KOVA_HTTP_HEADERS_SIZE];
  int32_t retry_attempts;
  int32_t retry_interval;     // seconds
  int32_t max_queued_events;
  int32_t max_event_age;      // minutes
  uint8_t overrun;            // get-all reply only; 0 elsewhere
  uint8_t reserved[7];        // zero
};
static_assert(sizeof(subscription_record) == SUBSCRIPTION_RECORD_SIZE);
static_assert(offsetof(subscription_record, id) == 0);
static_assert(offsetof(subscription_record, created) == 8);
static_assert(offsetof(subscription_record, destination) == 88);
static_assert(offsetof(subscription_record, event_type_count) == 344);
static_assert(offsetof(subscription_record, event_types) == 348);
static_assert(offsetof(subscription_record, http_headers) == 376);
static_assert(offsetof(subscription_record, retry_attempts) == 1400);
static_assert(offsetof(subscription_record, retry_interval) == 1404);
static_assert(offsetof(subscription_record, max_queued_events) == 1408);
static_assert(offsetof(subscription_record, max_event_age) == 1412);
static_assert(offsetof(subscription_record, overrun) == SUBSCRIPTION_RECORD_OVERRUN_OFFSET);

struct subscription_create_request {
  char destination[KOVA_DESTINATION_SIZE];
  int32_t event_type_count;  // 0..7
  int32_t event_types[KOVA_MAX_EVENT_TYPES];
  char http_headers[KOVA_HTTP_HEADERS_SIZE];
  int32_t retry_attempts;
  int32_t retry_interval;     // seconds
  int32_t max_queued_events;  // at least 1
  int32_t max_event_age;      // minutes
};
static_assert(sizeof(subscription_create_request) == SUBSCRIPTION_CREATE_REQUEST_SIZE);
static_assert(offsetof(subscription_create_request, destination) == 0);
static_assert(offsetof(subscription_create_request, event_type_count) == 256);
static_assert(offsetof(subscription_create_request, event_types) == 260);
static_assert(offsetof(subscription_create_request, http_headers) == 288);
static_assert(offsetof(subscription_create_request, retry_attempts) == 1312);
static_assert(offsetof(subscription_create_request, retry_interval) == 1316);
static_assert(offsetof(subscription_create_request, max_queued_events) == 1320);
static_assert(offsetof(subscription_create_request, max_event_age) == 1324);

struct subscription_update_request {
  int64_t id;
  char destination[KOVA_DESTINATION_SIZE];
  char http_headers[KOVA_HTTP_HEADERS_SIZE];
  int32_t retry_attempts;
  int32_t retry_interval;     // seconds
  int32_t max_queued_events;  // at least 1
  int32_t max_event_age;      // minutes
};
static_assert(sizeof(subscription_update_request) == SUBSCRIPTION_UPDATE_REQUEST_SIZE);
static_assert(offsetof(subscription_update_request, id) == 0);
static_assert(offsetof(subscription_update_request, destination) == 8);
static_assert(offsetof(subscription_update_request, http_headers) == 264);
static_assert(offsetof(subscription_update_request, retry_attempts) == 1288);
static_assert(offsetof(subscription_update_request, retry_interval) == 1292);
static_assert(offsetof(subscription_update_request, max_queued_events) == 1296);
static_assert(offsetof(subscription_update_request, max_event_age) == 1300);

// Explicit little-endian encoding. Decoders read exactly the record size
// from `in` and always leave the texts NUL-terminated (the last byte of
// each text field is forced to 0).
void encode_subscription_record(const subscription_record &rec, uint8_t out[SUBSCRIPTION_RECORD_SIZE]);
void decode_subscription_record(const uint8_t in[SUBSCRIPTION_RECORD_SIZE], subscription_record *rec);
void encode_subscription_create_request(const subscription_create_request &req,
                                        uint8_t out[SUBSCRIPTION_CREATE_REQUEST_SIZE]);
void decode_subscription_create_request(const uint8_t in[SUBSCRIPTION_CREATE_REQUEST_SIZE],
                                        subscription_create_request *req);
void encode_subscription_update_request(const subscription_update_request &req,
                                        uint8_t out[SUBSCRIPTION_UPDATE_REQUEST_SIZE]);
void decode_subscription_update_request(const uint8_t in[SUBSCRIPTION_UPDATE_REQUEST_SIZE],
                                        subscription_update_request *req);
void encode_subscription_id(int64_t id, uint8_t out[SUBSCRIPTION_ID_REQUEST_SIZE]);
int64_t decode_subscription_id(const uint8_t in[SUBSCRIPTION_ID_REQUEST_SIZE]);

// Header of the stored item.
void encode_subscription_file_header(int32_t count, int64_t next_id,
                                     uint8_t out[SUBSCRIPTION_FILE_HEADER_SIZE]);
void decode_subscription_file_header(const uint8_t in[SUBSCRIPTION_FILE_HEADER_SIZE],
                                     int32_t *count, int64_t *next_id);

// Copies at most size - 1 characters of `src` and terminates `dst` (size
// bytes); the rest of `dst` is left as it was.
inline void copy_bounded_text(char *dst, const char *src, size_t size) {
  size_t n = strnlen(src, size - 1);
  std::memcpy(dst, src, n);
  dst[n] = 0;
}
