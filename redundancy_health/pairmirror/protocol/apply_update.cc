#include "redundancy_health/pairmirror/protocol/apply_update.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "platform/dbg.h"
#include "platform/role.h"
#include "platform/storage.h"
#include "redundancy_health/pairmirror/catalogue/digest_file.h"
#include "redundancy_health/pairmirror/catalogue/replicated_areas.h"
#include "redundancy_health/pairmirror/frame/assertions.h"
#include "redundancy_health/pairmirror/frame/daemon_log.h"
#include "redundancy_health/pairmirror/frame/diag_params.h"
#include "redundancy_health/pairmirror/frame/stats.h"
#include "redundancy_health/pairmirror/protocol/area_paths.h"
#include "redundancy_health/pairmirror/protocol/end_exchange.h"
#include "redundancy_health/pairmirror/protocol/file_replacement.h"
#include "redundancy_health/pairmirror/protocol/update_message.h"
#include "redundancy_health/pairmirror/protocol/update_transfer.h"

const replicated_file replicated_file_table[15] = {
    {0, 2, "maint_pass"},       {1, 2, "maint_shell"},      {2, 2, "ip_addr_config.json"},
    {3, 5, "device_counts"},    {4, 3, "dhcpv4_data.json"}, {5, 4, "dhcpv4_data.json"},
    {6, 3, "dhcpv6_data.json"}, {7, 4, "dhcpv6_data.json"}, {8, 3, "slaac_data.json"},
    {9, 4, "slaac_data.json"},  {10, 2, "shadow"},          {11, 2, "shadow+"},
    {12, 2, "passwd"},          {13, 2, "passwd+"},         {14, 2, "INVALID"},
};

namespace {

struct entry_deleter {
  void operator()(file_entry *e) const { free_file_entry(e); }
};
using entry_ptr = std::unique_ptr<file_entry, entry_deleter>;

int write_whole_file(const file_entry *local, const update_wire::parsed &m) {
  if (have_error_injection(g_diag_params.fail_write_path, local->path)) return EDOM;
  storage_handle *h = nullptr;
  if (storage_open(STORAGE_AREA_PATH, local->path,
                   m.f.is_private ? STORAGE_PATH_WRITE_PRIVATE : STORAGE_PATH_WRITE, &h) != 0)
    return errno;
  int err = 0;
  if (storage_write_all(h, m.data, m.data_size) != 0) {
    err = errno;
    if (storage_close(h) != 0 && err == 0) err = errno;
    return err ? err : EIO;
  }
  if (storage_close(h) != 0) return errno;
  return 0;
}

// The sender owns this path: whatever is in the way of the file goes, and
// missing folders are made.
int clear_way(const update_wire::parsed &m, const file_entry *local) {
  bool folders_found = false;
  int err = clear_way_for_file(local->area, m.relative_path, &folders_found);
  if (err == 0 && !folders_found) err = ensure_parent_directory(local->path);
  return err;
}

// Writes the chunk of `m` (data_valid set). Returns 0 or an errno value;
// *written_whole tells whether the file was replaced whole.
int apply_chunk(const update_wire::parsed &m, const file_entry *local, bool *written_whole) {
  bool atomic = m.f.begin_offs == 0 && m.f.end_offs == m.f.file_size;
  daemon_log(7, false, "SYNC updating chunk atomic=%d size=%u offs=0x%x '%s'", atomic ? 1 : 0,
             m.data_size, m.f.begin_offs, local->path);
  if (!atomic) {
    // A later chunk of a file whose copy this exchange began finds the way
    // clear and the folder made.
    int err = has_copy(local->path) ? 0 : clear_way(m, local);
    if (err != 0) return err;
    // The initiator pushes a file's last chunk after its others.
    bool last_of_file =
        m.f.update_type == PUSH_REQ && is_last_chunk(m.f.begin_offs, m.f.end_offs, m.f.file_size);
    return write_chunk_to_copy(local->path, m.f.file_size, m.f.is_private, m.f.begin_offs, m.data,
                               m.data_size, last_of_file);
  }
  // Every whole file clears its own way: a folder above it may have been
  // swapped for a link since the file before it.
  int err = clear_way(m, local);
  if (err != 0) return err;
  discard_copy(local->path);  // the whole file supersedes chunks received before
  remove_stale_digest_file(local->path);
  err = write_whole_file(local, m);
  *written_whole = err == 0;
  return err;
}

void update_file(sync_context *ctx, const update_wire::parsed &m, file_entry *local,
                 file_entry *remote, result_record *res) {
  bool written_whole = false;
  if (!m.f.data_valid) {
    daemon_log(7, false, "SYNC update IGNORED due to error on sender side %s", m.relative_path);
    mark_copies_incomplete();  // the sender stops here: its other chunks never come
  } else {
    int err = apply_chunk(m, local, &written_whole);
    if (err == 0)
      stats.n_chunk_writes_from_peer += 1;
    else
      storage_cfg_set_result(res, RESULT_FILE_ERROR | RESULT_SYNC_ERROR,
                             "Unable to update file (%s): %s", std::strerror(err), local->path);
  }
  if (m.f.update_type == PUSH_REQ) {
    remote->update_type = PUSH_ACK;
    send_update_message(ctx, remote, local->path, res);
    reserve_next_chunk();  // while the next request is on its way
  } else if (!res->success) {
    ctx->cpg_result = *res;
  }
  // The platform takes up a changed file once the peer has its answer,
  // which does not depend on it.
  if (written_whole && local->area != kAreaOwn) process_updated_file(local);
}

// Why this side does not act on `m`, or null when it does. The initiator
// (in ST_UPDATE, receiving MSG_UPDATE_ACK) takes only the answer to its
// outstanding request. The responder takes requests only, and never a
// write or delete of its own files (area 1): the peer only mirrors those.
const char *refusal(const sync_context *ctx, const update_wire::parsed &m, uint32_t local_area) {
  if (ctx->cur_state == ST_UPDATE)
    return answers_awaited_update(ctx, m) ? nullptr : "not matching the outstanding request";
  if (m.f.update_type == PULL_ACK) return "without a request";
  if ((m.f.update_type == PUSH_REQ || m.f.update_type == PUSH_DEL_REQ) && local_area == kAreaOwn)
    return "in this EM's own area";
  return nullptr;
}

}  // namespace

void on_update_chunk(sync_context *ctx, const uint8_t *payload, size_t size) {
  result_record res;
  storage_cfg_set_result(&res, 0, nullptr);
  update_wire::parsed m;
  update_wire::parse_error pe = update_wire::parse(payload, size, &m);
  if (pe == update_wire::parse_error::malformed) {
    end_exchange_error(ctx, "Received malformed UPDATE_REQ message");
    return;
  }
  uint32_t local_area = mirrored_area(m.f.area);
  entry_ptr local(new_file_entry(local_area, kAreaRoots[local_area], m.relative_path));
  entry_ptr remote(new_file_entry(m.f.area, kAreaRoots[m.f.area], m.relative_path));
  if (pe == update_wire::parse_error::chunk_too_large) {
    end_exchange_error(ctx, "Chunk size in request header too large");
    return;
  }
  if (const char *why = refusal(ctx, m, local_area)) {
    end_exchange_error(ctx, "Received %s for '%s' %s", update_type_name(m.f.update_type),
                       m.relative_path, why);
    return;
  }
  remote->begin_offs = m.f.begin_offs;
  remote->end_offs = m.f.end_offs;
  switch (m.f.update_type) {
    case PUSH_DEL_REQ: {
      daemon_log(7, false, "SYNC Deleting file %s", local->path);
      discard_copy(local->path);
      int err = delete_area_file(local_area, m.relative_path, local->path);
      if (err != 0)
        storage_cfg_set_result(&res, RESULT_FILE_ERROR | RESULT_SYNC_ERROR,
                               "Unable to delete file (%s): %s", std::strerror(err), local->path);
      remote->update_type = PUSH_DEL_ACK;
      send_update_message(ctx, remote.get(), local->path, &res);
      break;
    }
    case PULL_REQ:
      daemon_log(7, false, "SYNC pulling file '%s' -> '%s'", local->path, remote->path);
      local->update_type = PULL_ACK;
      local->begin_offs = m.f.begin_offs;
      local->end_offs = m.f.end_offs;
      send_update_message(ctx, local.get(), local->path, nullptr);
      break;
    case PULL_ACK:
    case PUSH_REQ:
      update_file(ctx, m, local.get(), remote.get(), &res);
      break;
    default:
      break;
  }
}

int ensure_parent_directory(const char *path) {
  EM_CHECK_NOT_NULL(path);
  if (path[0] != '/') return ENOENT;
  std::string mpath(path);
  size_t cut = mpath.rfind('/');
  while (cut > 0 && mpath[cut - 1] == '/') --cut;
  mpath.resize(cut);
  if (mpath.empty()) return 0;
  if (mkdir(mpath.c_str(), 0755) == 0 || errno == EEXIST) return 0;
  if (errno != ENOENT) return errno;
  int r = ensure_parent_directory(mpath.c_str());
  if (r != 0) return r;
  return mkdir(mpath.c_str(), 0755) == 0 ? 0 : errno;
}

void process_updated_file(const file_entry *local) {
  DbgOutput(kPairmirrorSourcePath, __LINE__, __func__, 6, "%s", local->relative_path);
  for (int i = 0; i < 14; ++i) {
    if (std::strcmp(replicated_file_table[i].name, local->relative_path) != 0) continue;
    if (use_replicated_data(replicated_file_table[i].id, 0) == 0)
      DbgOutput(kPairmirrorSourcePath, __LINE__, __func__, 6,
                "Initiated processing of updated file %s", local->path);
    else
      DbgOutput(kPairmirrorSourcePath, __LINE__, __func__, 3, "Failed to process changes to %s",
                local->path);
    return;
  }
}
