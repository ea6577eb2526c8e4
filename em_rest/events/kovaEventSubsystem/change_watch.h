// Cheap notice of changes to a few files and to the network interfaces, so
// that a caller who has looked at them can skip looking again while nothing
// changed. Each file is watched through its folder (names that come, go or
// are renamed over) and through the file itself (writes and attribute
// changes through any of its names); the interfaces through a routing
// netlink socket (links that come, go or change). Both sit behind one epoll
// descriptor, so asking whether anything happened costs one system call.
//
// Not covered, and left to the caller's own periodic look: a folder above
// a watched file's folder renamed or mounted over.
//
// Owner: one thread (the delivery thread, inside its session); not
// thread-safe. Its descriptors are owned here.
#pragma once

#include <string>
#include <vector>

#include "platform/unique_fd.h"

class change_watch {
 public:
  change_watch() = default;
  change_watch(const change_watch &) = delete;
  change_watch &operator=(const change_watch &) = delete;

  // Forgets what was reported so far and watches `paths` from now on; call
  // it right before looking at the files, so that any later change is
  // reported. True when the watch covers every path: each is absent or a
  // regular file (a symbolic link is not followed by the watch) in a folder
  // that can be watched. False otherwise; quiet() is then false until the
  // next arm().
  bool arm(const std::vector<std::string> &paths);

  // True when nothing that concerns the armed paths or the interfaces was
  // reported since the last arm() or quiet(); what was reported is taken
  // in. False when the watch is not armed.
  bool quiet();

 private:
  bool open_descriptors();
  void close_descriptors();
  // Takes in what the descriptors hold; false when any of it concerns the
  // armed paths or the interfaces.
  bool drain();

  em_platform::UniqueFd epoll_fd_;
  em_platform::UniqueFd inotify_fd_;
  em_platform::UniqueFd netlink_fd_;
  bool armed_ = false;
  std::vector<int> folder_watches_;  // parallel to names_
  std::vector<std::string> names_;   // file names inside their folders
  std::vector<int> file_watches_;
};
