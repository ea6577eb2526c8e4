// Activity counters since start-up or the last "stats=reset". No lock guards
// them: the sync thread is the only writer and the command-server thread
// reads and resets them, so a dump may mix values from before and after an
// increment, and a reset may lose one made at the same moment. They are
// relaxed atomics only so that these unlocked accesses are well defined;
// `stats.n_x++`, `stats.n_x += n` and `stats.n_x = 0` work as on plain
// integers, and `stats.n_x.load()` reads one.
#pragma once

#include <atomic>
#include <cstdint>

struct sync_stats {
  std::atomic<uint32_t> n_syncs_from_self;
  std::atomic<uint32_t> n_syncs_from_peer;
  std::atomic<uint32_t> n_chunk_writes_from_peer;
  std::atomic<uint32_t> n_digest_files_created;
  std::atomic<uint32_t> n_atomic_updates_from_self;
  std::atomic<uint32_t> n_filesys_files_scanned;
  std::atomic<uint32_t> n_digest_files_scanned;
  std::atomic<uint32_t> n_filesys_chunks_scanned;
  std::atomic<uint32_t> n_digest_chunks_scanned;
  std::atomic<int64_t> n_filesys_bytes_scanned;
  std::atomic<int64_t> n_digest_bytes_elided;
};

// Zero at load.
extern sync_stats stats;
