/*
 * Gives the tests ways to build requests and stored items, to look at queues, threads and the log,
 * and to listen on a local socket. Subscriptions come in two kinds that need different clean-up:
 * those made by the commands have delivery threads and go through delete_all_subscriptions, while
 * bare ones have no thread and must be freed by release_bare_subscriptions. Code that needs both
 * locks takes subscription_mutex before an entry's event_queue_mutex. A Listener collects each
 * connection's text on its own thread, if it was told to read.
 */
#include "em_rest/events/kovaEventSubsystem/testing/kova_test_support.h"

#include <json-c/json.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>

#include "em_rest/events/kovaEventSubsystem/event_id.h"
#include "em_rest/events/kovaEventSubsystem/event_queue.h"
#include "em_rest/events/kovaEventSubsystem/fifo_notify.h"
#include "em_rest/events/kovaEventSubsystem/overrun_status.h"
#include "em_rest/events/kovaEventSubsystem/subscription_commands.h"
#include "platform/paths.h"
#include "testing/test_util.h"

namespace kova_test {

std::string debug_log() {
  return test_util::read_file(em_paths::kDebugLog);
}

// The search resumes one character after each hit, so overlapping matches count too: "aa" occurs
// twice in "aaa".
int count_in_debug_log(const std::string &text) {
  std::string log = debug_log();
  int n = 0;
  for (size_t at = log.find(text); at != std::string::npos; at = log.find(text, at + 1)) ++n;
  return n;
}

subscription_create_request create_request(const std::string &destination,
                                           std::vector<int32_t> event_types,
                                           int32_t max_queued_events) {
  subscription_create_request req{};
  // Copies at most one byte less than the field, so the zeroed last byte stays as terminator and
  // longer text is cut.
  std::strncpy(req.destination, destination.c_str(), sizeof req.destination - 1);
  // Holds the full size even when the loop below stops at KOVA_MAX_EVENT_TYPES, so the count can
  // exceed the types actually filled in.
  req.event_type_count = int32_t(event_types.size());
  for (size_t i = 0; i < event_types.size() && i < KOVA_MAX_EVENT_TYPES; ++i)
    req.event_types[i] = event_types[i];
  // The value is a marker: tests search the debug log for it to prove that header values are not
  // logged.
  std::strcpy(req.http_headers, "{\"X-Auth\":\"secret\"}");
  req.retry_attempts = 3;
  req.retry_interval = 1;
  req.max_queued_events = max_queued_events;
  req.max_event_age = 60;
  return req;
}

int delivery_thread_count() {
  // /proc shows the first 15 characters of a thread's name.
  const std::string name = std::string(delivery_thread_name).substr(0, 15);
  int n = 0;
  std::error_code ec;
  // With the error code, a directory that cannot be opened gives an empty walk and a count of 0
  // instead of an exception.
  for (const auto &task : std::filesystem::directory_iterator("/proc/self/task", ec)) {
    std::string comm = test_util::read_file(task.path().string() + "/comm");
    if (comm.rfind(name, 0) == 0) ++n;
  }
  return n;
}

void delete_all_subscriptions() {
  subscription_record *array = nullptr;
  int count = 0;
  on_get_kova_event_subscriptions(&array, &count);
  // Works from the copied records, so deleting entries does not disturb the loop.
  for (int i = 0; i < count; ++i) on_delete_kova_event_subscription(array[i].id);
  free(array);
  // Deleted entries are released by detached threads that cannot be joined, so their end is
  // awaited by counting; otherwise the next test could still see them.
  test_util::wait_for([] { return delivery_thread_count() == 0; });
  reset_kova_event_counters();
}

// The count goes into the header unchecked against recs, which lets tests build damaged items such
// as count 7 with no records.
std::string stored_item(int32_t count, int64_t next_id,
                        const std::vector<subscription_record> &recs) {
  std::string out(SUBSCRIPTION_FILE_HEADER_SIZE, '\0');
  encode_subscription_file_header(count, next_id, reinterpret_cast<uint8_t *>(out.data()));
  for (const auto &rec : recs) {
    uint8_t bytes[SUBSCRIPTION_RECORD_SIZE];
    encode_subscription_record(rec, bytes);
    out.append(reinterpret_cast<char *>(bytes), sizeof bytes);
  }
  return out;
}

void write_storage_item(const std::string &name, const std::string &bytes) {
  test_util::run(std::string("mkdir -p ") + em_paths::kStorageDir);
  test_util::write_file(std::string(em_paths::kStorageDir) + "/" + name, bytes, 0600);
}

std::string read_storage_item(const std::string &name) {
  return test_util::read_file(std::string(em_paths::kStorageDir) + "/" + name);
}

// Without a delivery thread nothing drains the queue, so a test can inspect exactly what was put
// in. The zeroed memory gives count 0 and clear flags, which makes the entry look living to the
// rest of the code.
subscription_entry *add_bare_subscription(int64_t id, std::vector<int32_t> event_types,
                                          int32_t max_queued_events) {
  auto *s_entry = static_cast<subscription_entry *>(calloc(1, sizeof(subscription_entry)));
  s_entry->id = id;
  s_entry->event_type_count = int32_t(event_types.size());
  for (size_t i = 0; i < event_types.size() && i < KOVA_MAX_EVENT_TYPES; ++i)
    s_entry->event_types[i] = event_types[i];
  s_entry->max_queued_events = max_queued_events;
  TAILQ_INIT(&s_entry->event_queue);
  pthread_mutex_init(&s_entry->event_queue_mutex, nullptr);
  pthread_cond_init(&s_entry->event_queue_cond, nullptr);
  // The entry becomes visible to others from here on, so its queue, mutex and condition variable
  // are set up beforehand.
  pthread_mutex_lock(&subscription_mutex);
  TAILQ_INSERT_TAIL(&subscription_head, s_entry, link);
  subscription_count++;
  pthread_mutex_unlock(&subscription_mutex);
  return s_entry;
}

void release_bare_subscriptions() {
  pthread_mutex_lock(&subscription_mutex);
  while (subscription_entry *s_entry = TAILQ_FIRST(&subscription_head)) {
    TAILQ_REMOVE(&subscription_head, s_entry, link);
    subscription_count--;
    // An entry still in overrun has the fault status evaluated again before it is freed. It is
    // already unlinked by then, and the call is made under its queue mutex.
    if (s_entry->overrun) {
      pthread_mutex_lock(&s_entry->event_queue_mutex);
      evaluate_overrun_fault_status(false);
      pthread_mutex_unlock(&s_entry->event_queue_mutex);
    }
    delete_kova_event_queue(s_entry);
    free(s_entry);
  }
  pthread_mutex_unlock(&subscription_mutex);
}

std::vector<std::string> queued_event_ids(int64_t id) {
  std::vector<std::string> ids;
  pthread_mutex_lock(&subscription_mutex);
  subscription_entry *s_entry;
  TAILQ_FOREACH(s_entry, &subscription_head, link) {
    if (s_entry->id != id) continue;
    pthread_mutex_lock(&s_entry->event_queue_mutex);
    queue_entry *q_entry;
    TAILQ_FOREACH(q_entry, &s_entry->event_queue, link) {
      json_object *event = json_tokener_parse(q_entry->text->c_str());
      json_object *member = nullptr;
      json_object_object_get_ex(event, "EventId", &member);
      // An event without the member, or one that does not parse, still adds "?", so positions in
      // the result match positions in the queue.
      ids.push_back(member ? json_object_get_string(member) : "?");
      // Releases the whole parsed event. The member belongs to it, so its text had to be copied
      // into ids first.
      json_object_put(event);
    }
    pthread_mutex_unlock(&s_entry->event_queue_mutex);
  }
  pthread_mutex_unlock(&subscription_mutex);
  return ids;
}

Listener::Listener(const std::string &name, bool reads) : reads_(reads) {
  path_ = std::string(KOVA_EVENT_FIFO_DIR) + "/" + name;
  fd_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path_.c_str());
  if (bind(fd_, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0 || listen(fd_, 16) != 0) {
    perror("listener");
  }
  // Started only after listen, so that accept finds a listening socket. With reads false nobody
  // accepts, and connections just wait in the backlog.
  if (reads_) thread_ = std::thread([this] { serve(); });
}

// The shutdown makes a blocked accept fail, which ends serve and lets the join return. The
// descriptor is closed last, so its number cannot be reused while the thread still holds it.
Listener::~Listener() {
  shutdown(fd_, SHUT_RDWR);
  if (thread_.joinable()) thread_.join();
  close(fd_);
}

// Returns a copy made under the lock, since serve may be adding messages at the same time.
std::vector<std::string> Listener::messages() {
  std::lock_guard<std::mutex> lock(mutex_);
  return messages_;
}

// Handles one connection at a time and reads it until the sender closes, so one connection makes
// one message however many writes it took.
void Listener::serve() {
  for (;;) {
    int c = accept(fd_, nullptr, nullptr);
    if (c < 0) return;
    std::string text;
    char buf[4096];
    ssize_t n;
    while ((n = read(c, buf, sizeof buf)) > 0) text.append(buf, size_t(n));
    close(c);
    // Locked only for the append, so a slow sender does not hold up messages().
    std::lock_guard<std::mutex> lock(mutex_);
    messages_.push_back(text);
  }
}

}  // namespace kova_test
