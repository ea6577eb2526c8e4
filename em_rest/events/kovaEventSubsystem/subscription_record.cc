/*
 * Converts subscription records, command requests and the stored item's header to fixed byte
 * layouts and back. The structs serve as the table of offsets: each encoder and its decoder
 * address a field through offsetof, so the two must be changed together. Text goes through
 * put_text and get_text, 64-bit numbers through put_i64 and get_i64, and 32-bit numbers straight
 * through the le functions. Values are not range-checked here; that is left to callers such as
 * read_subscription_item and the create command.
 */
#include "em_rest/events/kovaEventSubsystem/subscription_record.h"

#include <cstring>

#include "platform/le_bytes.h"

namespace {

// Copies the full field, including whatever follows the terminator, so `text` must have `size`
// readable bytes and `size` must be at least 1. A 256-byte field without a terminator comes out as
// 255 characters.
void put_text(uint8_t *out, const char *text, size_t size) {
  std::memcpy(out, text, size);
  out[size - 1] = 0;
}
// Forcing the last byte to 0 keeps later string calls inside the field even when the input has no
// terminator.
void get_text(const uint8_t *in, char *text, size_t size) {
  std::memcpy(text, in, size);
  text[size - 1] = 0;
}
// The cast to unsigned keeps the bit pattern, so negative values survive the round trip: -1
// becomes eight 0xFF bytes and is read back as -1.
void put_i64(uint8_t *p, int64_t v) { le::put_u64(p, static_cast<uint64_t>(v)); }
int64_t get_i64(const uint8_t *p) { return static_cast<int64_t>(le::get_u64(p)); }

}  // namespace

void encode_subscription_record(const subscription_record &rec, uint8_t out[SUBSCRIPTION_RECORD_SIZE]) {
  // Clears the seven reserved bytes at 1417 to 1423, which no later line writes.
  std::memset(out, 0, SUBSCRIPTION_RECORD_SIZE);
  put_i64(out + offsetof(subscription_record, id), rec.id);
  put_text(out + offsetof(subscription_record, created), rec.created, sizeof rec.created);
  put_text(out + offsetof(subscription_record, destination), rec.destination, sizeof rec.destination);
  le::put_i32(out + offsetof(subscription_record, event_type_count), rec.event_type_count);
  // All seven slots are written whatever the count is, which keeps the record's size fixed. Slot i
  // lies at 348 + 4 * i, so the last one starts at 372 and ends at 376, where http_headers begins.
  for (int i = 0; i < KOVA_MAX_EVENT_TYPES; ++i)
    le::put_i32(out + offsetof(subscription_record, event_types) + 4 * i, rec.event_types[i]);
  put_text(out + offsetof(subscription_record, http_headers), rec.http_headers, sizeof rec.http_headers);
  le::put_i32(out + offsetof(subscription_record, retry_attempts), rec.retry_attempts);
  le::put_i32(out + offsetof(subscription_record, retry_interval), rec.retry_interval);
  le::put_i32(out + offsetof(subscription_record, max_queued_events), rec.max_queued_events);
  le::put_i32(out + offsetof(subscription_record, max_event_age), rec.max_event_age);
  out[SUBSCRIPTION_RECORD_OVERRUN_OFFSET] = rec.overrun;
}

// Reserved input bytes are ignored and come back as 0 from the memset.
void decode_subscription_record(const uint8_t in[SUBSCRIPTION_RECORD_SIZE], subscription_record *rec) {
  std::memset(rec, 0, sizeof *rec);
  rec->id = get_i64(in + offsetof(subscription_record, id));
  get_text(in + offsetof(subscription_record, created), rec->created, sizeof rec->created);
  get_text(in + offsetof(subscription_record, destination), rec->destination, sizeof rec->destination);
  // Taken as it stands, even when negative or above seven; it must be checked before it is used to
  // index event_types.
  rec->event_type_count = le::get_i32(in + offsetof(subscription_record, event_type_count));
  for (int i = 0; i < KOVA_MAX_EVENT_TYPES; ++i)
    rec->event_types[i] = le::get_i32(in + offsetof(subscription_record, event_types) + 4 * i);
  get_text(in + offsetof(subscription_record, http_headers), rec->http_headers, sizeof rec->http_headers);
  rec->retry_attempts = le::get_i32(in + offsetof(subscription_record, retry_attempts));
  rec->retry_interval = le::get_i32(in + offsetof(subscription_record, retry_interval));
  rec->max_queued_events = le::get_i32(in + offsetof(subscription_record, max_queued_events));
  rec->max_event_age = le::get_i32(in + offsetof(subscription_record, max_event_age));
  rec->overrun = in[SUBSCRIPTION_RECORD_OVERRUN_OFFSET];
}

// Carries neither identifier nor creation time, because the create command assigns both. The
// fields fill the layout without gaps: 256 + 4 + 28 + 1024 + 16 = 1328 bytes.
void encode_subscription_create_request(const subscription_create_request &req,
                                        uint8_t out[SUBSCRIPTION_CREATE_REQUEST_SIZE]) {
  using R = subscription_create_request;
  std::memset(out, 0, SUBSCRIPTION_CREATE_REQUEST_SIZE);
  put_text(out + offsetof(R, destination), req.destination, sizeof req.destination);
  le::put_i32(out + offsetof(R, event_type_count), req.event_type_count);
  for (int i = 0; i < KOVA_MAX_EVENT_TYPES; ++i)
    le::put_i32(out + offsetof(R, event_types) + 4 * i, req.event_types[i]);
  put_text(out + offsetof(R, http_headers), req.http_headers, sizeof req.http_headers);
  le::put_i32(out + offsetof(R, retry_attempts), req.retry_attempts);
  le::put_i32(out + offsetof(R, retry_interval), req.retry_interval);
  le::put_i32(out + offsetof(R, max_queued_events), req.max_queued_events);
  le::put_i32(out + offsetof(R, max_event_age), req.max_event_age);
}

// An event_type_count out of range passes through here and is refused by
// on_create_kova_event_subscription.
void decode_subscription_create_request(const uint8_t in[SUBSCRIPTION_CREATE_REQUEST_SIZE],
                                        subscription_create_request *req) {
  using R = subscription_create_request;
  std::memset(req, 0, sizeof *req);
  get_text(in + offsetof(R, destination), req->destination, sizeof req->destination);
  req->event_type_count = le::get_i32(in + offsetof(R, event_type_count));
  for (int i = 0; i < KOVA_MAX_EVENT_TYPES; ++i)
    req->event_types[i] = le::get_i32(in + offsetof(R, event_types) + 4 * i);
  get_text(in + offsetof(R, http_headers), req->http_headers, sizeof req->http_headers);
  req->retry_attempts = le::get_i32(in + offsetof(R, retry_attempts));
  req->retry_interval = le::get_i32(in + offsetof(R, retry_interval));
  req->max_queued_events = le::get_i32(in + offsetof(R, max_queued_events));
  req->max_event_age = le::get_i32(in + offsetof(R, max_event_age));
}

// Starts with the identifier of the subscription to change and has no event types, so the offsets
// differ from those of the create request: 8 + 256 + 1024 + 16 = 1304 bytes.
void encode_subscription_update_request(const subscription_update_request &req,
                                        uint8_t out[SUBSCRIPTION_UPDATE_REQUEST_SIZE]) {
  using R = subscription_update_request;
  std::memset(out, 0, SUBSCRIPTION_UPDATE_REQUEST_SIZE);
  put_i64(out + offsetof(R, id), req.id);
  put_text(out + offsetof(R, destination), req.destination, sizeof req.destination);
  put_text(out + offsetof(R, http_headers), req.http_headers, sizeof req.http_headers);
  le::put_i32(out + offsetof(R, retry_attempts), req.retry_attempts);
  le::put_i32(out + offsetof(R, retry_interval), req.retry_interval);
  le::put_i32(out + offsetof(R, max_queued_events), req.max_queued_events);
  le::put_i32(out + offsetof(R, max_event_age), req.max_event_age);
}

// The number fields are passed on unchecked; the update command refuses a retry_interval or
// max_queued_events below 1.
void decode_subscription_update_request(const uint8_t in[SUBSCRIPTION_UPDATE_REQUEST_SIZE],
                                        subscription_update_request *req) {
  using R = subscription_update_request;
  std::memset(req, 0, sizeof *req);
  req->id = get_i64(in + offsetof(R, id));
  get_text(in + offsetof(R, destination), req->destination, sizeof req->destination);
  get_text(in + offsetof(R, http_headers), req->http_headers, sizeof req->http_headers);
  req->retry_attempts = le::get_i32(in + offsetof(R, retry_attempts));
  req->retry_interval = le::get_i32(in + offsetof(R, retry_interval));
  req->max_queued_events = le::get_i32(in + offsetof(R, max_queued_events));
  req->max_event_age = le::get_i32(in + offsetof(R, max_event_age));
}

// The low byte comes first: identifier 258 (0x0102) is sent as 02 01 followed by six zero bytes.
void encode_subscription_id(int64_t id, uint8_t out[SUBSCRIPTION_ID_REQUEST_SIZE]) { put_i64(out, id); }
int64_t decode_subscription_id(const uint8_t in[SUBSCRIPTION_ID_REQUEST_SIZE]) { return get_i64(in); }

// next_id directly follows the 4-byte count, at offset 4. Writing byte by byte avoids the padding
// that a struct of these two fields would get on many targets, which would make it 16 bytes
// instead of 12.
void encode_subscription_file_header(int32_t count, int64_t next_id,
                                     uint8_t out[SUBSCRIPTION_FILE_HEADER_SIZE]) {
  le::put_i32(out, count);
  put_i64(out + 4, next_id);
}

// The count may be any 32-bit value at this point, so a caller must check it before reading that
// many records, as read_subscription_item does.
void decode_subscription_file_header(const uint8_t in[SUBSCRIPTION_FILE_HEADER_SIZE],
                                     int32_t *count, int64_t *next_id) {
  *count = le::get_i32(in);
  *next_id = get_i64(in + 4);
}
