#pragma once
// The configuration-centre client proper: the first fetch of every
// namespace, the long poll of notifications, the fetch of a namespace that
// changed, and one change event per namespace handed to a consumer.
//
//   auto client = std::make_shared<agollo::Client>(conf);
//   if (Status st = client->Start(); !st.ok()) ...   // cache filled
//   client->OnConfigChange([](const agollo::ChangeEvent& e) { ... });
#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "agollo/cache.h"
#include "agollo/conf.h"
#include "agollo/document.h"
#include "agollo/http.h"
#include "utils/status.h"

namespace korvane::agollo {

enum ChangeType : int { kAdd = 0, kModify = 1, kDelete = 2 };

struct Change {
  std::string OldValue;
  std::string NewValue;
  agollo::ChangeType ChangeType = kAdd;
};

// One namespace's changed keys.
struct ChangeEvent {
  std::string Namespace;
  std::map<std::string, Change> Changes;
};

class LongPoller;
class Handoff;

class Client {
 public:
  explicit Client(Conf conf);
  // Stops the polling and consumer threads; the service never does, its
  // client polls for the life of the process.
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // The first fetch of every namespace on this thread, falling back to the
  // backup file when that is enabled, then the polling thread.
  Status Start();

  // Starts a consumer thread that calls `callback` for every later change
  // event, one at a time; the polling thread waits until each event is taken.
  void OnConfigChange(std::function<void(const ChangeEvent&)> callback);

  // Hands the merged document of every cached namespace to `apply` with the
  // client's tag name; a namespace that does not parse fails first.
  Status Decode(const Apply& apply) const;

  void Stop();

  const Conf& conf() const { return conf_; }
  NamespaceCache& caches() { return caches_; }
  // ".<AppID>_<Cluster>" in the working directory.
  std::string BackupFileName() const;

 private:
  Status handleNamespaceUpdate(const std::string& name);
  Result<std::optional<ChangeEvent>> sync(const std::string& name);
  std::optional<ChangeEvent> handleResult(const std::string& name, const Values& configurations,
                                          const std::string& release_key);
  void deliveryChangeEvent(ChangeEvent event);

  Conf conf_;
  std::atomic<bool> stopped_{false};
  NamespaceCache caches_;
  Cache releaseKeyRepo_;
  Requester requester_;
  std::unique_ptr<LongPoller> longPoller_;
  std::mutex consumers_mutex_;
  std::atomic<std::shared_ptr<Handoff>> updateChan_;
  std::vector<std::thread> consumers_;
};

}  // namespace korvane::agollo
