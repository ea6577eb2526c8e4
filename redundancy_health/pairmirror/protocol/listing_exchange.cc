#include "redundancy_health/pairmirror/protocol/listing_exchange.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>

#include "platform/role.h"
#include "redundancy_health/pairmirror/catalogue/area_scan.h"
#include "redundancy_health/pairmirror/catalogue/replicated_areas.h"
#include "redundancy_health/pairmirror/frame/assertions.h"
#include "redundancy_health/pairmirror/frame/daemon_log.h"
#include "redundancy_health/pairmirror/frame/stats.h"
#include "redundancy_health/pairmirror/protocol/area_paths.h"
#include "redundancy_health/pairmirror/protocol/cpg_send.h"
#include "redundancy_health/pairmirror/protocol/end_exchange.h"
#include "redundancy_health/pairmirror/protocol/update_message.h"
#include "redundancy_health/pairmirror/protocol/update_transfer.h"

namespace {

// The responder's path for a path of the initiator's client: the same
// file in this EM's numbering of the areas. False when the path lies in no
// area, or when the responder may not change that file on the peer's word:
// its own area 1 (only its own clients change it), or a shared area while
// this EM is active (only the active EM's requests change those).
bool responder_path(const char *initiator_path, bool last_may_be_link, bool active,
                    std::string *out) {
  area_path theirs;
  if (resolve_area_path(initiator_path, last_may_be_link, &theirs) != area_path_error::none)
    return false;
  uint32_t area = mirrored_area(theirs.area);
  if (area == kAreaOwn || (active && is_shared_area(area))) return false;
  if (!area_path_has_no_links(area, theirs.relative(), !last_may_be_link)) return false;
  *out = std::string(kAreaRoots[area]) + theirs.relative();
  return true;
}

// The peer repeats a plain rename; a rename from a client's temporary file
// reaches it through the comparison instead. True when a rename was tried.
bool repeat_client_rename(const uint8_t *payload, size_t size) {
  if (!payload || size <= 1) return false;
  const char *src = reinterpret_cast<const char *>(payload);
  const char *nul1 = static_cast<const char *>(std::memchr(src, '\0', size));
  if (!nul1) return false;
  const char *dst = nul1 + 1;
  size_t rest = size - size_t(dst - src);
  if (!std::memchr(dst, '\0', rest)) return false;
  if (!*src || !*dst || canonical_path(src).find("/TempUpdate_") != std::string::npos) return false;
  bool active = this_em_is_active();
  std::string from, to;
  if (!responder_path(src, false, active, &from) || !responder_path(dst, true, active, &to))
    return false;
  (void)rename(from.c_str(), to.c_str());  // best effort: the comparison repairs a failure
  return true;
}

double ms_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
      .count();
}

// The debug line of a finished scan, with its time on a fine clock.
void log_scan_time(bool for_comparison, std::chrono::steady_clock::time_point start) {
  daemon_log(7, false, "Scanned all areas for %s in %.3f ms",
             for_comparison ? "comparison" : "the peer", ms_since(start));
}

// Scans every area and logs the scan's time.
void timed_scan(sync_context *ctx, file_entry **list, bool for_comparison) {
  auto start = std::chrono::steady_clock::now();
  scan_all_areas(ctx, list, for_comparison);
  log_scan_time(for_comparison, start);
}

// The scan taken ahead, with the exchange it serves. Sync thread only.
struct scan_taken_ahead {
  file_entry *list = nullptr;
  result_record outcome{};  // what the scan recorded
  bool for_comparison = false;
  uint32_t exchange_id = 0;
  bool taken = false;
};
scan_taken_ahead g_ahead;

// The entries of the last comparison that need no update, until
// free_compared_entries. Sync thread only.
file_entry *g_compared = nullptr;

// Scans ahead for the exchange `exchange_id`, keeping cpg_result as it is.
// `keep_areas`: a scan that must change nothing (see
// scan_all_areas_unchanged); when it would have, nothing is kept.
void scan_ahead(sync_context *ctx, bool for_comparison, uint32_t exchange_id, bool keep_areas) {
  discard_scan_ahead();
  const result_record before = ctx->cpg_result;
  storage_cfg_set_result(&ctx->cpg_result, 0, nullptr);
  auto start = std::chrono::steady_clock::now();
  bool complete = true;
  if (keep_areas)
    complete = scan_all_areas_unchanged(ctx, &g_ahead.list, for_comparison);
  else
    scan_all_areas(ctx, &g_ahead.list, for_comparison);
  g_ahead.outcome = ctx->cpg_result;
  ctx->cpg_result = before;
  if (!complete) {
    daemon_log(7, false, "Scan ahead stopped at a digest file to write or delete");
    discard_scan_ahead();
    return;
  }
  log_scan_time(for_comparison, start);
  g_ahead.for_comparison = for_comparison;
  g_ahead.exchange_id = exchange_id;
  g_ahead.taken = true;
}

// The scan of the exchange `exchange_id`: the one taken ahead for it, or a
// new one. Either way the scan's failures are in ctx->cpg_result.
file_entry *scan_for_exchange(sync_context *ctx, bool for_comparison, uint32_t exchange_id) {
  file_entry *list = nullptr;
  if (g_ahead.taken && g_ahead.for_comparison == for_comparison &&
      g_ahead.exchange_id == exchange_id) {
    list = g_ahead.list;
    g_ahead.list = nullptr;
    g_ahead.taken = false;
    if (g_ahead.outcome.failed) ctx->cpg_result = g_ahead.outcome;
    return list;
  }
  discard_scan_ahead();
  timed_scan(ctx, &list, for_comparison);
  return list;
}

}  // namespace

void scan_ahead_for_peer(sync_context *ctx) {
  scan_ahead(ctx, false, ctx->peer_exchange_id, true);
}

void scan_ahead_for_comparison(sync_context *ctx) {
  scan_ahead(ctx, true, ctx->cur_exchange_id, false);
}

void discard_scan_ahead() {
  free_file_entry_list(&g_ahead.list);
  g_ahead.taken = false;
  free_compared_entries();
}

std::unique_ptr<uint8_t[]> build_listing(const file_entry *list, size_t *size) {
  size_t total = 0;
  for (const file_entry *e = list; e; e = e->next) {
    EM_CHECK_NOT_NULL(e->xmit_line);
    total += std::strlen(e->xmit_line) + 1;
  }
  std::unique_ptr<uint8_t[]> listing(new uint8_t[total ? total : 1]);
  uint8_t *cur = listing.get();
  for (const file_entry *e = list; e; e = e->next)
    cur = reinterpret_cast<uint8_t *>(stpcpy(reinterpret_cast<char *>(cur), e->xmit_line)) + 1;
  EM_CHECK(listing.get() + total == cur);
  *size = total;
  return listing;
}

void gather_file_listing(sync_context *ctx, const uint8_t *payload, size_t size) {
  // A repeated rename changes what a scan taken ahead saw.
  if (repeat_client_rename(payload, size)) discard_scan_ahead();
  file_entry *list = scan_for_exchange(ctx, false, ctx->peer_exchange_id);
  if (skip_if_canceled(ctx)) {
    free_file_entry_list(&list);
    stats.n_syncs_from_peer += 1;
    return;
  }
  size_t total = 0;
  std::unique_ptr<uint8_t[]> listing = build_listing(list, &total);
  if (!ctx->cpg_result.failed) {
    result_record copy = ctx->cpg_result;
    send_cpg_command(ctx, MSG_LISTING_ACK, SEND_PEER_IDS, &copy, listing.get(), total);
  }
  free_file_entry_list(&list);  // while the listing is on its way
  stats.n_syncs_from_peer += 1;
}

namespace {

// The fields as this daemon renders them: lowercase hexadecimal digits.
bool is_lower_hex(const char *p, size_t n) {
  for (size_t i = 0; i < n; i++)
    if (!((p[i] >= '0' && p[i] <= '9') || (p[i] >= 'a' && p[i] <= 'f'))) return false;
  return true;
}

uint32_t hex8_value(const char *p) {
  uint32_t v = 0;
  for (size_t i = 0; i < listing_line::kOffsetHexLen; i++)
    v = v << 4 | uint32_t(p[i] <= '9' ? p[i] - '0' : p[i] - 'a' + 10);
  return v;
}

// Reads a line of `len` bytes laid out exactly as this daemon renders it
// (single blanks, a digest of 40 lowercase hexadecimal digits, eight per
// offset, "P" or "G" and a non-empty path), with what
// listing_line::kScanFormat would give for it: the letter, both offsets and
// the position just after the permission field. False for any other
// layout, which the caller hands to sscanf: a peer may write its fields
// differently and still be read as before.
bool read_rendered_line(const char *p, size_t len, char *letter, unsigned *begin, unsigned *end,
                        int *flag_end) {
  using namespace listing_line;
  if (len <= kPathPos) return false;
  if (p[kDigestPos - 1] != ' ' || p[kBeginPos - 1] != ' ' || p[kEndPos - 1] != ' ' ||
      p[kPermissionPos - 1] != ' ' || p[kPathPos - 1] != ' ')
    return false;
  if (p[kPermissionPos] != kPrivateLetter && p[kPermissionPos] != kSharedLetter) return false;
  if (!is_lower_hex(p + kDigestPos, kDigestHexLen) || !is_lower_hex(p + kBeginPos, kOffsetHexLen) ||
      !is_lower_hex(p + kEndPos, kOffsetHexLen))
    return false;
  *letter = p[kLetterPos];
  *begin = hex8_value(p + kBeginPos);
  *end = hex8_value(p + kEndPos);
  *flag_end = int(kPathPos - 1);
  return true;
}

}  // namespace

bool parse_peer_listing(sync_context *ctx, const uint8_t *payload, size_t size, file_entry **list,
                        uint32_t *count, const std::function<bool(std::string_view)> &paired) {
  *count = 0;
  if (size == 0) return true;
  if (payload[size - 1] != '\0') return false;
  const char *p = reinterpret_cast<const char *>(payload);
  const char *end = p + size;
  while (p < end) {
    size_t len = std::strlen(p);
    char letter = 0;
    unsigned begin = 0, finish = 0;
    int flag_end = -1;
    int n = read_rendered_line(p, len, &letter, &begin, &finish, &flag_end)
                ? 3
                : std::sscanf(p, listing_line::kScanFormat, &letter, &begin, &finish, &flag_end);
    int area = n >= 1 ? area_from_code_letter(letter) : -1;
    // The path is everything after the blank that ends the permission field.
    bool has_path = flag_end >= 0 && p[flag_end] == ' ' && p[flag_end + 1] != '\0';
    int path_pos = flag_end + 1;
    if (n < 1 || letter < 'A' || letter > 'V' || area < 0 || !has_path ||
        finish - begin > kMaxChunkSize) {
      storage_cfg_set_result(&ctx->cpg_result, RESULT_FILE_ERROR | RESULT_SYNC_ERROR,
                             "Malformed enty in CPG message");
    } else if (paired && paired(std::string_view(p, len))) {
      *count += 1;
    } else {
      file_entry *e = new_file_entry(uint32_t(area), kAreaRoots[area], p + path_pos);
      e->is_local = 0;
      set_xmit_line(e, p, len);
      e->begin_offs = begin;
      e->end_offs = finish;
      push_file_entry(list, e);
      *count += 1;
    }
    p += len + 1;
  }
  return true;
}

void free_compared_entries() {
  free_file_entry_list(&g_compared);
}

void compare_synced_files(sync_context *ctx, const uint8_t *payload, size_t size) {
  free_compared_entries();
  drop_pending_updates(ctx);
  file_entry *list = scan_for_exchange(ctx, true, ctx->cur_exchange_id);
  if (skip_if_canceled(ctx)) {
    free_file_entry_list(&list);
    return;
  }
  auto start = std::chrono::steady_clock::now();
  const uint32_t n_local = uint32_t(file_entry_list_length(list));
  // Each local line, or null for a line that occurs more than once here. A
  // peer line equal to a unique local line pairs with it at once and gets
  // no entry: in the sorted walk the two would sit side by side, be matched
  // and be left alone. Only the first such peer line pairs, as in the walk.
  std::unordered_map<std::string_view, file_entry *> local_lines(2 * size_t(n_local));
  for (file_entry *e = list; e; e = e->next) {
    auto [it, inserted] = local_lines.emplace(e->xmit_line, e);
    if (!inserted) it->second = nullptr;
  }
  uint32_t matched = 0;
  auto pair_with_local = [&](std::string_view line) {
    auto it = local_lines.find(line);
    if (it == local_lines.end() || it->second == nullptr || it->second->matched) return false;
    it->second->matched = 1;
    matched += 1;
    return true;
  };
  uint32_t n_peer = 0;
  if (!parse_peer_listing(ctx, payload, size, &list, &n_peer, pair_with_local)) {
    end_exchange_error(ctx, "Received malformed CPG message");
    free_file_entry_list(&list);
    return;
  }

  local_lines = {};
  // A local entry paired while parsing needs no update; all it adds to the
  // decisions below is that both sides have its file. Only the other
  // entries are sorted and walked, each file knowing whether a paired
  // entry of it exists.
  const size_t n = size_t(n_local) + n_peer - 2 * size_t(matched);
  std::unique_ptr<file_entry *[]> index(new file_entry *[n ? n : 1]);
  std::unordered_map<std::string_view, bool> paired_file;  // path -> a paired entry has it
  size_t k = 0;
  for (file_entry *e = list; e; e = e->next) {
    if (e->matched) continue;
    EM_CHECK(k < n);
    index[k++] = e;
    paired_file.emplace(e->path, false);
  }
  EM_CHECK(k == n);
  if (!paired_file.empty()) {
    for (file_entry *e = list; e; e = e->next) {
      if (!e->matched) continue;
      auto it = paired_file.find(e->path);
      if (it != paired_file.end()) it->second = true;
    }
  }
  std::stable_sort(index.get(), index.get() + n, [](const file_entry *a, const file_entry *b) {
    return file_entry_order(a, b) < 0;
  });

  size_t group_start = 0;
  auto decide = [&](size_t from, size_t to) {  // [from, to)
    const bool paired = paired_file[index[from]->path];
    bool has_local = paired, has_peer = paired;
    for (size_t i = from; i < to; ++i) (index[i]->is_local ? has_local : has_peer) = true;
    uint32_t area = index[from]->area;
    for (size_t i = from; i < to; ++i) {
      file_entry *e = index[i];
      if (area == kAreaPeerMirror) {
        if (!has_peer) {
          daemon_log(7, false, "@@ Pull del:  %s", e->xmit_line);
          if (unlink(e->path) != 0 && errno != ENOENT) {
            storage_cfg_set_result(&ctx->cpg_result, RESULT_FILE_ERROR | RESULT_LOCAL_ERROR,
                                   "Could not delete file (%s): %s", std::strerror(errno), e->path);
            daemon_log(3, true, "%s", ctx->cpg_result.reason);
          }
        } else if (!e->is_local && !e->matched) {
          e->update_type = PULL_REQ;
        }
      } else if (!has_local) {
        e->update_type = PUSH_DEL_REQ;
      } else if (e->is_local && !e->matched) {
        e->update_type = PUSH_REQ;
      }
    }
  };
  for (size_t i = 0; i < n; ++i) {
    file_entry *e = index[i];
    if (e->is_local && !e->matched && i + 1 < n && !index[i + 1]->is_local &&
        std::strcmp(e->xmit_line, index[i + 1]->xmit_line) == 0) {
      e->matched = 1;
      index[i + 1]->matched = 1;
      matched += 1;
    }
    file_entry *first = index[group_start];
    if (i > group_start &&
        (e->area != first->area || std::strcmp(e->relative_path, first->relative_path) != 0)) {
      decide(group_start, i);
      group_start = i;
    }
  }
  if (n) decide(group_start, n);
  index.reset();

  while (file_entry *e = list) {
    list = e->next;
    if (e->update_type == PUSH_NOP) {
      push_file_entry(&g_compared, e);
    } else {
      push_file_entry(&ctx->pending_updates, e);
      daemon_log(7, false, "SYNC Update chunk %-13s %s", update_type_name(e->update_type),
                 e->xmit_line);
    }
  }
  daemon_log(7, false, "SYNC Local entries: %u; Peer entries: %u; Matched chunks: %u", n_local,
             n_peer, matched);
  daemon_log(7, false, "Compared the listings in %.3f ms", ms_since(start));
}
