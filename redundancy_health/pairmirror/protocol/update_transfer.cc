#include "redundancy_health/pairmirror/protocol/update_transfer.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <vector>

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

void update_next_chunk(sync_context *ctx) {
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
    if (order_last_chunk(ctx, e)) continue;
    ctx->cur_sequence_id += 1;
    ctx->awaited_update = e;
    send_update_message(ctx, e, e->path, nullptr);
    return;
  }
}

void drop_pending_updates(sync_context *ctx) {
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

// Reads the chunk [begin, begin + size) of `path` into `data`. On success
// fills the permission class and, for a pull reply, the file size.
bool read_chunk(const char *path, uint32_t begin, uint32_t size, uint8_t *data,
                update_wire::fields *f, bool is_pull_ack, int *err) {
  if (have_error_injection(g_diag_params.fail_read_path, path)) {
    *err = errno;
    return false;
  }
  // A pull names its file by the peer's path: never read through a link.
  area_path placed;
  if (resolve_area_path(path, false, &placed) != area_path_error::none) {
    *err = ELOOP;
    return false;
  }
  FILE *fp = std::fopen(path, "rb");
  if (!fp) {
    *err = errno;
    return false;
  }
  bool ok = false;
  struct stat st;
  if (fseeko(fp, off_t(begin), SEEK_SET) != 0) {  // a 32-bit long stops at 2 GiB
    *err = errno;
  } else if (size && std::fread(data, 1, size, fp) != size) {
    *err = std::ferror(fp) ? errno : EIO;
  } else if (fstat(fileno(fp), &st) != 0) {
    *err = errno;
  } else {
    f->is_private = is_private_mode(st.st_mode) ? 1 : 0;
    if (is_pull_ack) f->file_size = uint32_t(st.st_size);
    ok = true;
  }
  int saved = errno;
  PM_CHECK_CLOSE(std::fclose(fp));
  errno = saved;
  return ok;
}

}  // namespace

void send_update_message(sync_context *ctx, const file_entry *entry, const char *path,
                         const result_record *result) {
  result_record res;
  if (result)
    res = *result;
  else
    storage_cfg_set_result(&res, 0, nullptr);
  daemon_log(7, false, "Send %s %s", update_type_name(entry->update_type), entry->relative_path);

  uint32_t type = entry->update_type;
  PM_CHECK(type < PUSH_NOP);
  bool carries_data = type == PULL_ACK || type == PUSH_REQ;
  uint32_t d = carries_data ? entry->end_offs - entry->begin_offs : 0;
  PM_CHECK(d <= sizeof(ctx->data_chunk_buf));
  size_t l = std::strlen(entry->relative_path);
  std::vector<uint8_t> msg(update_wire::kFixedSize + l + 1 + d);

  update_wire::fields f{};
  f.update_type = type;
  f.area = entry->area;
  f.is_private = entry->is_private;
  f.file_size = entry->file_size;
  f.begin_offs = entry->begin_offs;
  f.end_offs = entry->end_offs;
  uint8_t *data = msg.data() + update_wire::kFixedSize + l + 1;
  if (!carries_data) {
    f.data_valid = 1;
  } else {
    int err = 0;
    if (read_chunk(path, entry->begin_offs, d, data, &f, type == PULL_ACK, &err)) {
      f.data_valid = 1;
    } else {
      storage_cfg_set_result(&res, RESULT_FILE_ERROR | RESULT_LOCAL_ERROR,
                             "Could not read file (%s): %s", std::strerror(err), path);
      daemon_log(3, true, "%s", res.reason);
    }
  }
  update_wire::encode_fixed(f, msg.data());
  std::memcpy(msg.data() + update_wire::kFixedSize, entry->relative_path, l + 1);
  PM_CHECK(msg.size() == update_wire::kFixedSize + l + 1 + d);

  bool reply = type == PULL_ACK || type == PUSH_ACK || type == PUSH_DEL_ACK;
  send_cpg_command(ctx, reply ? MSG_UPDATE_ACK : MSG_UPDATE_REQ, reply ? SEND_PEER_IDS : 0, &res,
                   msg.data(), msg.size());
  if (!res.success) ctx->cpg_result = res;
}
