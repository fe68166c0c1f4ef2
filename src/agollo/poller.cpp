/*
 * Asks the centre which namespaces changed, runs the handler for each one reported, and hands
 * change events from one thread to another. A pump sends the stored ids, reads the reply and
 * stores a new id once the handler has succeeded; preload runs one pump on the caller's thread,
 * start repeats them on a thread of its own. mutex_ is free during requests and handler calls.
 * Handoff stands apart, with its own lock.
 */
#include "agollo/poller.h"

#include <nlohmann/json.hpp>

#include "logs/logs.h"
#include "utils/http.h"

namespace korvane::agollo {

bool Handoff::Give(ChangeEvent event) {
  std::unique_lock lock(mutex_);
  changed_.wait(lock, [&] { return !slot_ || closed_; });
  if (closed_) return false;
  slot_ = std::move(event);
  changed_.notify_all();
  changed_.wait(lock, [&] { return !slot_ || closed_; });
  // Closed with the event still waiting: Take gives nothing after Close, so the event is withdrawn
  // and reported as not delivered.
  if (slot_) {
    slot_.reset();
    return false;
  }
  return true;
}

std::optional<ChangeEvent> Handoff::Take() {
  std::unique_lock lock(mutex_);
  changed_.wait(lock, [&] { return slot_ || closed_; });
  if (closed_) return std::nullopt;
  std::optional<ChangeEvent> event = std::move(slot_);
  // A moved-from optional still counts as full, so without this reset Give would go on waiting.
  slot_.reset();
  changed_.notify_all();
  return event;
}

void Handoff::Close() {
  std::lock_guard lock(mutex_);
  closed_ = true;
  changed_.notify_all();
}

LongPoller::LongPoller(const Conf& conf, Handler handler, const std::atomic<bool>* stop)
    : conf_(conf),
      handler_(std::move(handler)),
      requester_(conf.timing.poll_timeout, conf.timing.connect_timeout, stop) {
  // No id is stored yet; NotificationsJson does send -1, as it leaves out only 0.
  for (const std::string& name : conf.NameSpaceNames) notifications_[name] = -1;
}

LongPoller::~LongPoller() { stop(); }

Status LongPoller::preload() { return pumpUpdates(); }

void LongPoller::start() {
  std::lock_guard lock(mutex_);
  if (thread_.joinable() || stopping_) return;
  thread_ = std::thread([this] { watchUpdates(); });
}

// Sets its own mark, not the flag given to the constructor, so a request in flight runs to its end
// or time-out unless the owner has raised that flag. The lock is dropped before the join because
// the polling thread needs it to see the mark. A handler that calls this runs on that thread,
// which cannot join itself.
void LongPoller::stop() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
    wake_.notify_all();
  }
  if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread_.join();
}

std::map<std::string, int64_t> LongPoller::notifications() const {
  std::lock_guard lock(mutex_);
  return notifications_;
}

void LongPoller::watchUpdates() {
  while (true) {
    {
      std::unique_lock lock(mutex_);
      // The pause starts only after the previous pump has returned.
      if (wake_.wait_for(lock, conf_.timing.poll_interval, [&] { return stopping_; })) return;
    }
    Status st = pumpUpdates();
    std::lock_guard lock(mutex_);
    // A request aborted because of the stop fails too, and is not worth an error line.
    if (!st.ok() && !stopping_) logs::Error("agollo: poll failed: ", st);
  }
}

Status LongPoller::pumpUpdates() {
  auto [notifications, status] = poll();
  if (!status.ok()) return status;
  Status last;
  for (const Notification& n : notifications) {
    if (Status st = handler_(n.NamespaceName); !st.ok()) {
      // The stored id stays, so the next poll asks for this namespace again.
      last = st;
      continue;
    }
    std::lock_guard lock(mutex_);
    // A name outside the configuration is added here and polled from then on.
    notifications_[n.NamespaceName] = n.NotificationID;
  }
  return last;
}

std::string LongPoller::NotificationsJson() const {
  nlohmann::ordered_json list = nlohmann::ordered_json::array();
  std::lock_guard lock(mutex_);
  for (const auto& [name, id] : notifications_) {
    nlohmann::ordered_json item = nlohmann::ordered_json::object();
    if (!name.empty()) item["namespaceName"] = name;
    if (id != 0) item["notificationId"] = id;
    list.push_back(std::move(item));
  }
  return list.dump();
}

Result<std::vector<LongPoller::Notification>> LongPoller::poll() {
  using Out = Result<std::vector<Notification>>;
  std::string url = "http://" + conf_.IP + "/notifications/v2?appId=" + utils::QueryEscape(conf_.AppID) +
                    "&cluster=" + utils::QueryEscape(conf_.Cluster) +
                    "&notifications=" + utils::QueryEscape(NotificationsJson());
  auto [body, status] = requester_.Request(url);
  if (!status.ok()) return Out::Fail(status.message());
  if (body.empty()) return {};
  const Out invalid = Out::Fail("notifications reply is not a list of notifications");
  // With exceptions off, text that does not parse gives a discarded value, which is no array and
  // fails below.
  nlohmann::json reply = nlohmann::json::parse(body, nullptr, false);
  if (!reply.is_array()) return invalid;
  std::vector<Notification> out;
  for (const auto& item : reply) {
    if (!item.is_object()) return invalid;
    Notification n;
    auto name = item.find("namespaceName");
    if (name != item.end() && !name->is_null()) {
      if (!name->is_string()) return invalid;
      n.NamespaceName = name->get<std::string>();
    }
    auto id = item.find("notificationId");
    if (id != item.end() && !id->is_null()) {
      if (!id->is_number_integer()) return invalid;
      n.NotificationID = id->get<int64_t>();
    }
    logs::Debug("agollo: notification for ", n.NamespaceName, " id ", n.NotificationID);
    out.push_back(std::move(n));
  }
  return {std::move(out), {}};
}

}  // namespace korvane::agollo
