#include "redundancy_health/pairmirror/protocol/update_transfer.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <span>
#include <string>
#include <vector>

#include "platform/unique_fd.h"
#include "redundancy_health/pairmirror/catalogue/replicated_areas.h"
#include "redundancy_health/pairmirror/frame/assertions.h"
#include "redundancy_health/pairmirror/frame/daemon_log.h"
#include "redundancy_health/pairmirror/frame/diag_params.h"
#include "redundancy_health/pairmirror/protocol/area_paths.h"
#include "redundancy_health/pairmirror/protocol/cpg_send.h"
#include "redundancy_health/pairmirror/protocol/end_exchange.h"
#include "redundancy_health/pairmirror/protocol/file_replacement.h"
#include "redundancy_health/pairmirror/protocol/update_message.h"

const char *update_type_name(uint32_t type) {
  static constexpr const char *kNames[] = {"PULL_REQ",     "PULL_ACK",     "PUSH_REQ", "PUSH_ACK",
                                           "PUSH_DEL_REQ", "PUSH_DEL_ACK", "PUSH_NOP"};
  return type < std::size(kNames) ? kNames[type] : "PUSH_PULL_???";
}

namespace {
void prepare_next_request(const sync_context *ctx);
}  // namespace

void update_next_chunk(sync_context *ctx) {
  // The first call after the comparison has no request outstanding.
  if (!ctx->awaited_update) order_last_chunks(ctx);
  free_file_entry(ctx->awaited_update);
  ctx->awaited_update = nullptr;
  for (;;) {
    file_entry *e = ctx->pending_updates;
    if (!e) {
      complete_copies(ctx);  // every chunk has arrived: pulled files go in place
      end_exchange_full(ctx, 0, nullptr);
      return;
    }
    ctx->pending_updates = e->next;
    e->next = nullptr;
    if (!ctx->cur_exchange_em_is_active && is_shared_area(e->area)) {
      daemon_log(7, false, "Skipping update of entry '%s' because this EM is standby", e->path);
      free_file_entry(e);
      continue;
    }
    ctx->cur_sequence_id += 1;
    ctx->awaited_update = e;
    send_update_message(ctx, e, e->path, nullptr);
    // While this request is on its way and the peer applies it, the next
    // one's chunk is read: the reply then finds it ready to go.
    if (ctx->awaited_update == e && !ctx->cpg_result.failed) prepare_next_request(ctx);
    return;
  }
}

void drop_pending_updates(sync_context *ctx) {
  release_chunk_source();
  free_file_entry_list(&ctx->pending_updates);
  free_file_entry(ctx->awaited_update);
  ctx->awaited_update = nullptr;
}

bool answers_awaited_update(const sync_context *ctx, const update_wire::parsed &m) {
  // Every request type is even and its reply type the next value.
  static_assert(PULL_ACK == PULL_REQ + 1 && PUSH_ACK == PUSH_REQ + 1 &&
                PUSH_DEL_ACK == PUSH_DEL_REQ + 1);
  const file_entry *req = ctx->awaited_update;
  if (!req || req->update_type > PUSH_DEL_REQ || req->update_type % 2 != 0 ||
      m.f.update_type != req->update_type + 1)
    return false;
  if (m.f.update_type != PULL_ACK) return true;  // nothing is written for the others
  return mirrored_area(m.f.area) == req->area &&
         std::strcmp(m.relative_path, req->relative_path) == 0 &&
         m.f.begin_offs == req->begin_offs && m.f.end_offs == req->end_offs;
}

namespace {

// The file chunks are read from, open from one chunk to the next while the
// exchange sends chunks of that same file.
struct chunk_source {
  std::string path;
  em_platform::UniqueFd fd;
};
chunk_source g_source;

// The open file of `path`, opened when another file (or none) is open. A
// pull names its file by the peer's path: it is never read through a link.
// Returns -1 with *err set on failure.
int source_fd(const char *path, int *err) {
  if (g_source.fd.valid() && g_source.path == path) return g_source.fd.get();
  release_chunk_source();
  area_path placed;
  if (resolve_area_path(path, false, &placed) != area_path_error::none) {
    *err = ELOOP;
    return -1;
  }
  int fd = open(path, O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    *err = errno;
    return -1;
  }
  g_source.fd.reset(fd);
  g_source.path = path;
  return fd;
}

// Reads exactly `size` bytes at `at`; a file that ends before is EIO.
int read_exactly(int fd, uint8_t *data, uint32_t size, off_t at) {
  while (size > 0) {
    ssize_t n = pread(fd, data, size, at);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return errno;
    if (n == 0) return EIO;
    data += n;
    size -= uint32_t(n);
    at += n;
  }
  return 0;
}

// Reads the chunk [begin, begin + size) of `path` into `data`. On success
// fills the permission class and, for a pull reply, the file size.
bool read_chunk(const char *path, uint32_t begin, uint32_t size, uint8_t *data,
                update_wire::fields *f, bool is_pull_ack, int *err) {
  if (have_error_injection(g_diag_params.fail_read_path, path)) {
    *err = errno;
    return false;
  }
  int fd = source_fd(path, err);
  if (fd < 0) return false;
  struct stat st;
  *err = read_exactly(fd, data, size, off_t(begin));
  if (*err == 0 && fstat(fd, &st) != 0) *err = errno;
  if (*err != 0) {
    release_chunk_source();
    return false;
  }
  f->is_private = is_private_mode(st.st_mode) ? 1 : 0;
  if (is_pull_ack) f->file_size = uint32_t(st.st_size);
  return true;
}

// One update message in the making: the fixed part, the path and the chunk,
// each at its place, so that the chunk is read straight into the message.
// Two of them: the one being sent, and the next request, prepared while
// the current one is in flight.
struct message_buffer {
  std::vector<uint8_t> bytes;
  // Set while the buffer holds the chunk read ahead for this pending
  // entry (never dereferenced: only compared with the entry sent next).
  const file_entry *prepared_for = nullptr;
  update_wire::fields f{};  // the fields the read filled in
  bool read_ok = false;
  int read_err = 0;  // errno value of a failed read
};
message_buffer g_buffers[2];
int g_spare = 1;  // the buffer that a prepared request goes into

// Whether the message for `type` carries a chunk of the file.
bool carries_data(uint32_t type) {
  return type == PULL_ACK || type == PUSH_REQ;
}

// The fields of `entry`'s message before its chunk is read.
update_wire::fields initial_fields(const file_entry *entry) {
  update_wire::fields f{};
  f.update_type = entry->update_type;
  f.area = entry->area;
  f.is_private = entry->is_private;
  f.file_size = entry->file_size;
  f.begin_offs = entry->begin_offs;
  f.end_offs = entry->end_offs;
  return f;
}

// Sizes `b` for the message of `entry` and reads its chunk, if it carries
// one, from `path` into its place; the outcome stays in b.
void fill_message(message_buffer *b, const file_entry *entry, const char *path) {
  uint32_t type = entry->update_type;
  EM_CHECK(type < PUSH_NOP);
  uint32_t d = carries_data(type) ? entry->end_offs - entry->begin_offs : 0;
  EM_CHECK(d <= kDataChunkSize);
  size_t l = std::strlen(entry->relative_path);
  size_t msg_size = update_wire::kFixedSize + l + 1 + d;
  if (b->bytes.size() < msg_size) b->bytes.resize(msg_size);
  b->f = initial_fields(entry);
  b->read_ok = true;
  b->read_err = 0;
  if (carries_data(type)) {
    uint8_t *data = b->bytes.data() + update_wire::kFixedSize + l + 1;
    b->read_ok =
        read_chunk(path, entry->begin_offs, d, data, &b->f, type == PULL_ACK, &b->read_err);
  }
}

// Reads the chunk of the request that update_next_chunk sends next, the
// first pending entry that is not skipped, into the spare buffer.
void prepare_next_request(const sync_context *ctx) {
  message_buffer &b = g_buffers[g_spare];
  b.prepared_for = nullptr;
  const file_entry *next = ctx->pending_updates;
  while (next && !ctx->cur_exchange_em_is_active && is_shared_area(next->area)) next = next->next;
  if (!next || !carries_data(next->update_type)) return;
  fill_message(&b, next, next->path);
  b.prepared_for = next;
}

}  // namespace

void release_chunk_source() {
  if (g_source.fd.valid()) {
    int saved = errno;
    EM_CHECK_CLOSE_AS("close(g_source.fd)", g_source.fd.close());
    errno = saved;
  }
  g_source.path.clear();
  for (message_buffer &b : g_buffers) b.prepared_for = nullptr;
}

void send_update_message(sync_context *ctx, const file_entry *entry, const char *path,
                         const result_record *result) {
  result_record res;
  if (result)
    res = *result;
  else
    storage_cfg_set_result(&res, 0, nullptr);
  daemon_log(7, false, "Send %s %s", update_type_name(entry->update_type), entry->relative_path);

  // The request prepared for this entry, or the other buffer, filled now.
  message_buffer *b = &g_buffers[g_spare];
  if (b->prepared_for == entry && path == entry->path) {
    g_spare = 1 - g_spare;
  } else {
    b = &g_buffers[1 - g_spare];
    fill_message(b, entry, path);
  }
  b->prepared_for = nullptr;

  uint32_t type = entry->update_type;
  uint32_t d = carries_data(type) ? entry->end_offs - entry->begin_offs : 0;
  size_t l = std::strlen(entry->relative_path);
  std::span<uint8_t> msg(b->bytes.data(), update_wire::kFixedSize + l + 1 + d);
  uint8_t *data = msg.data() + update_wire::kFixedSize + l + 1;
  update_wire::fields f = b->f;
  if (b->read_ok) {
    f.data_valid = 1;
  } else {
    std::memset(data, 0, d);  // no bytes of an earlier message go out
    storage_cfg_set_result(&res, RESULT_FILE_ERROR | RESULT_LOCAL_ERROR,
                           "Could not read file (%s): %s", std::strerror(b->read_err), path);
    daemon_log(3, true, "%s", res.reason);
  }
  update_wire::encode_fixed(f, msg.data());
  std::memcpy(msg.data() + update_wire::kFixedSize, entry->relative_path, l + 1);
  EM_CHECK(msg.size() == update_wire::kFixedSize + l + 1 + d);

  bool reply = type == PULL_ACK || type == PUSH_ACK || type == PUSH_DEL_ACK;
  send_cpg_command(ctx, reply ? MSG_UPDATE_ACK : MSG_UPDATE_REQ, reply ? SEND_PEER_IDS : 0, &res,
                   msg.data(), msg.size());
  if (!res.success) ctx->cpg_result = res;
}
