/*
 * Reduces inotify and routing netlink events to one answer: whether anything touched the armed
 * files or the network links. Arming opens the descriptors if needed, empties them, then watches
 * each path's folder and, if present, the file itself, keeping the watch numbers by which later
 * events are matched. A quiet check polls the epoll descriptor without waiting and reads the
 * queues only when one is ready. A relevant event disarms the object, so the caller has to arm it
 * again.
 */
#include "em_rest/events/kovaEventSubsystem/change_watch.h"

#include <errno.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <sys/epoll.h>
#include <sys/inotify.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

namespace {

// Names that come, go or are renamed over, and the folder itself going.
constexpr uint32_t kFolderEvents = IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO |
                                   IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR;
// Anything done to the file through any of its names.
constexpr uint32_t kFileEvents =
    IN_MODIFY | IN_ATTRIB | IN_CLOSE_WRITE | IN_DELETE_SELF | IN_MOVE_SELF | IN_DONT_FOLLOW;

}  // namespace

// All or nothing: any failure closes all three descriptors, so a valid epoll descriptor alone
// proves that the others are open and registered.
bool change_watch::open_descriptors() {
  if (epoll_fd_.valid()) return true;
  inotify_fd_.reset(inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
  netlink_fd_.reset(socket(AF_NETLINK, SOCK_RAW | SOCK_NONBLOCK | SOCK_CLOEXEC, NETLINK_ROUTE));
  epoll_fd_.reset(epoll_create1(EPOLL_CLOEXEC));
  bool ok = inotify_fd_.valid() && netlink_fd_.valid() && epoll_fd_.valid();
  if (ok) {
    sockaddr_nl local{};
    local.nl_family = AF_NETLINK;
    // Membership in this group makes the kernel send link changes unasked.
    local.nl_groups = RTMGRP_LINK;
    ok = bind(netlink_fd_.get(), reinterpret_cast<sockaddr *>(&local), sizeof local) == 0;
  }
  for (int fd : {inotify_fd_.get(), netlink_fd_.get()}) {
    if (!ok) break;
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.fd = fd;
    ok = epoll_ctl(epoll_fd_.get(), EPOLL_CTL_ADD, fd, &ev) == 0;
  }
  if (!ok) close_descriptors();
  return ok;
}

void change_watch::close_descriptors() {
  epoll_fd_.reset();
  inotify_fd_.reset();
  netlink_fd_.reset();
  armed_ = false;
  // Watch numbers mean something only within their inotify descriptor; kept past it, they could
  // match unrelated watches of a new one.
  folder_watches_.clear();
  names_.clear();
  file_watches_.clear();
}

bool change_watch::arm(const std::vector<std::string> &paths) {
  armed_ = false;
  if (!open_descriptors()) return false;
  // Old events are dropped before any watch is added. Those that arrive during the loop below stay
  // queued for the next quiet().
  drain();
  std::vector<int> folders, files;
  std::vector<std::string> names;
  bool covered = true;
  for (const std::string &path : paths) {
    const size_t slash = path.rfind('/');
    if (slash == std::string::npos || slash + 1 == path.size()) {
      covered = false;
      break;
    }
    // "/a/b" splits into folder "/a" and name "b"; for "/b" the part before the slash is empty, so
    // the root is named explicitly.
    const std::string folder = slash == 0 ? "/" : path.substr(0, slash);
    // Two paths in one folder get the same watch number, which then appears twice in the list,
    // once beside each name.
    const int folder_wd = inotify_add_watch(inotify_fd_.get(), folder.c_str(), kFolderEvents);
    if (folder_wd < 0) {
      covered = false;
      break;
    }
    folders.push_back(folder_wd);
    names.push_back(path.substr(slash + 1));
    // The folder is already watched here, so a file created just after this look still shows up as
    // an event.
    struct stat st {};
    if (lstat(path.c_str(), &st) != 0) {
      // Absent: its folder reports it when it comes.
      if (errno == ENOENT) continue;
      covered = false;
      break;
    }
    const int file_wd =
        S_ISREG(st.st_mode) ? inotify_add_watch(inotify_fd_.get(), path.c_str(), kFileEvents) : -1;
    if (file_wd < 0) {
      covered = false;
      break;
    }
    files.push_back(file_wd);
  }
  // Files no longer at their paths (replaced since the last arm) are not
  // watched any more.
  for (int wd : file_watches_) {
    // Removing a watch queues an IN_IGNORED event; drain() passes over it because the number is in
    // neither new list.
    if (std::find(files.begin(), files.end(), wd) == files.end() &&
        std::find(folders.begin(), folders.end(), wd) == folders.end())
      inotify_rm_watch(inotify_fd_.get(), wd);
  }
  folder_watches_ = std::move(folders);
  names_ = std::move(names);
  file_watches_ = std::move(files);
  armed_ = covered;
  return covered;
}

bool change_watch::quiet() {
  if (!armed_) return false;
  epoll_event ready[2];
  // With a timeout of 0 this never blocks, and when nothing is ready no queue is read.
  const int n = epoll_wait(epoll_fd_.get(), ready, 2, 0);
  if (n == 0) return true;
  // A failed wait counts as a change. Events about other names in a watched folder are consumed
  // and leave the watch armed.
  if (n < 0 || !drain()) {
    armed_ = false;
    return false;
  }
  return true;
}

// Reads on after a relevant event until both queues are empty; anything left behind would make
// epoll report the descriptor again.
bool change_watch::drain() {
  bool quiet = true;
  alignas(inotify_event) char buf[4096];
  for (;;) {
    const ssize_t n = read(inotify_fd_.get(), buf, sizeof buf);
    if (n <= 0) {
      if (n < 0 && errno == EINTR) continue;
      break;
    }
    for (ssize_t at = 0; at < n;) {
      const auto *ev = reinterpret_cast<const inotify_event *>(buf + at);
      // Events vary in length: a 16-byte header plus len bytes of padded name, so a 16-byte name
      // field moves on by 32.
      at += ssize_t(sizeof(inotify_event) + ev->len);
      // Tested first, so that every kind of event on a file counts, the end of its watch included.
      if (std::find(file_watches_.begin(), file_watches_.end(), ev->wd) != file_watches_.end()) {
        quiet = false;  // a watched file itself
        continue;
      }
      // An overflow means that events were lost, possibly relevant ones. The other bits tell that
      // a watched folder itself went or moved.
      if (ev->mask & (IN_Q_OVERFLOW | IN_DELETE_SELF | IN_MOVE_SELF | IN_UNMOUNT)) {
        quiet = false;
        continue;
      }
      if (ev->mask & IN_IGNORED) {
        // A folder's watch ended (the folder went); a file's ends when the
        // file went, which its folder has reported.
        if (std::find(folder_watches_.begin(), folder_watches_.end(), ev->wd) !=
            folder_watches_.end())
          quiet = false;
        continue;
      }
      if (ev->len == 0) continue;
      // Goes through the whole list because a folder shared by several paths has several entries,
      // each with its own name.
      for (size_t i = 0; i < folder_watches_.size(); ++i) {
        if (folder_watches_[i] == ev->wd && names_[i] == ev->name) quiet = false;
      }
    }
  }
  char message[8192];
  for (;;) {
    // The content is not parsed: the socket is subscribed to link changes only, so receiving a
    // message is enough.
    const ssize_t n = recv(netlink_fd_.get(), message, sizeof message, MSG_DONTWAIT);
    if (n > 0) {
      quiet = false;  // a link came, went or changed
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    // Lost messages (ENOBUFS) mean changes as well.
    if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) quiet = false;
    break;
  }
  return quiet;
}
