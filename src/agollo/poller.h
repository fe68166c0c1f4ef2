#pragma once
// Inside the client: the long poll of the centre's notifications and the
// queue without room between the polling thread and the change consumer.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "agollo/client.h"
#include "agollo/conf.h"
#include "agollo/http.h"
#include "utils/status.h"

namespace korvane::agollo {

// Like a channel without a buffer: Give returns once a consumer has taken
// the event.
class Handoff {
 public:
  // False when the queue was closed before a consumer took the event.
  bool Give(ChangeEvent event);
  // The next event; none once the queue is closed.
  std::optional<ChangeEvent> Take();
  void Close();

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::optional<ChangeEvent> slot_;
  bool closed_ = false;
};

class LongPoller {
 public:
  using Handler = std::function<Status(const std::string& namespace_name)>;

  LongPoller(const Conf& conf, Handler handler, const std::atomic<bool>* stop);
  ~LongPoller();

  // One pump on the caller's thread.
  Status preload();
  void start();
  void stop();

  // The last id stored for every namespace polled.
  std::map<std::string, int64_t> notifications() const;

 private:
  struct Notification {
    std::string NamespaceName;
    int64_t NotificationID = 0;
  };

  void watchUpdates();
  Status pumpUpdates();
  Result<std::vector<Notification>> poll();
  std::string NotificationsJson() const;

  Conf conf_;
  Handler handler_;
  Requester requester_;
  mutable std::mutex mutex_;  // guards notifications_ and stopping_
  std::condition_variable wake_;
  std::map<std::string, int64_t> notifications_;
  bool stopping_ = false;
  std::thread thread_;
};

}  // namespace korvane::agollo
