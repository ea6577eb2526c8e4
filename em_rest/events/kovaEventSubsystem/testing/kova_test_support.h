// Helpers for the tests of kova_events (test builds only).
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "em_rest/events/kovaEventSubsystem/subscription_record.h"

namespace kova_test {

// The EM's debug log so far, and how often `text` occurs in it.
std::string debug_log();
int count_in_debug_log(const std::string &text);

// A create request with the given destination and event types, and
// usable defaults for the rest.
subscription_create_request create_request(const std::string &destination,
                                           std::vector<int32_t> event_types,
                                           int32_t max_queued_events = 10);

// Number of running delivery threads of this process.
int delivery_thread_count();

// Deletes every subscription through the delete command and waits until
// every delivery thread has ended; restarts the counters.
void delete_all_subscriptions();

// The stored item "kova_event_subscription" built from records.
std::string stored_item(int32_t count, int64_t next_id,
                        const std::vector<subscription_record> &recs);
void write_storage_item(const std::string &name, const std::string &bytes);
std::string read_storage_item(const std::string &name);

// Links a subscription with an empty queue but without a delivery thread,
// so that tests can look at its queue undisturbed; and releases all such
// entries again (the caller knows there are no others).
subscription_entry *add_bare_subscription(int64_t id, std::vector<int32_t> event_types,
                                          int32_t max_queued_events);
void release_bare_subscriptions();

// The identifiers of the queued events of subscription `id` ("EventId" of
// each, oldest first); empty when there is no such subscription.
std::vector<std::string> queued_event_ids(int64_t id);

// A listening socket in the notification folder; collects what each
// connection sends, up to its end (or accepts nothing when !reads).
class Listener {
 public:
  explicit Listener(const std::string &name, bool reads = true);
  ~Listener();
  Listener(const Listener &) = delete;
  Listener &operator=(const Listener &) = delete;
  // Texts received so far, each a whole connection.
  std::vector<std::string> messages();
  // The socket's path.
  const std::string &path() const { return path_; }

 private:
  void serve();
  bool reads_;
  std::string path_;
  int fd_ = -1;
  std::thread thread_;
  std::mutex mutex_;
  std::vector<std::string> messages_;
};

}  // namespace kova_test
