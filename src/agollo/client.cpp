/*
 * Fetches namespaces over HTTP, brings the cache up to date and passes on what changed. The poller
 * gets handleNamespaceUpdate as its callback; that calls sync, which requests the namespace and
 * lets handleResult compare the reply with the cache. A resulting event goes into the queue that
 * OnConfigChange created, and consumer threads take it from there. The requester and the poller
 * both hold the address of stopped_, which Stop sets.
 */
#include "agollo/client.h"

#include <exception>
#include <nlohmann/json.hpp>

#include "agollo/poller.h"
#include "logs/logs.h"
#include "utils/http.h"

namespace korvane::agollo {

namespace {

struct FetchResult {
  std::string NamespaceName;
  Values Configurations;
  std::string ReleaseKey;
};

// Error texts name the namespace only: the reply holds secret values.
Result<FetchResult> ParseFetchResult(const std::string& name, const std::string& body) {
  const auto invalid =
      Result<FetchResult>::Fail("namespace " + name + ": reply is not a configuration result");
  nlohmann::json reply = nlohmann::json::parse(body, nullptr, false);
  if (!reply.is_object()) return invalid;
  auto reply_name = reply.find("namespaceName");
  auto configurations = reply.find("configurations");
  auto release_key = reply.find("releaseKey");
  if (reply_name == reply.end() || !reply_name->is_string()) return invalid;
  if (configurations == reply.end() || !configurations->is_object()) return invalid;
  FetchResult result;
  result.NamespaceName = reply_name->get<std::string>();
  if (release_key != reply.end() && !release_key->is_null()) {
    if (!release_key->is_string()) return invalid;
    result.ReleaseKey = release_key->get<std::string>();
  }
  for (const auto& [key, value] : configurations->items()) {
    // One value that is not a text rejects the whole reply before the cache is touched, so a
    // namespace is not updated by half.
    if (!value.is_string()) {
      return Result<FetchResult>::Fail("namespace " + name + ": value of " + key + " is not a text");
    }
    result.Configurations[key] = value.get<std::string>();
  }
  return {std::move(result), {}};
}

}  // namespace

// Members are initialised in the order the class declares them: conf_ comes before requester_,
// which needs its timing, and stopped_ outlives both holders of its address.
Client::Client(Conf conf)
    : conf_(std::move(conf)),
      requester_(conf_.timing.fetch_timeout, conf_.timing.connect_timeout, &stopped_) {
  longPoller_ = std::make_unique<LongPoller>(
      conf_, [this](const std::string& name) { return handleNamespaceUpdate(name); }, &stopped_);
}

Client::~Client() { Stop(); }

// The flag is set and the queue closed before the joins, because a join returns only once the
// consumer's loop has ended. A second call finds no consumers left. A change callback must not
// call this, as its thread would join itself.
void Client::Stop() {
  stopped_ = true;
  if (auto queue = updateChan_.load()) queue->Close();
  longPoller_->stop();
  std::lock_guard lock(consumers_mutex_);
  for (std::thread& consumer : consumers_) {
    if (consumer.joinable()) consumer.join();
  }
  consumers_.clear();
}

std::string Client::BackupFileName() const { return "." + conf_.AppID + "_" + conf_.Cluster; }

Status Client::Start() {
  if (Status st = longPoller_->preload(); !st.ok()) {
    // Without the local cache a failed first fetch ends the start and no polling begins; with it,
    // polling follows once the backup has loaded.
    if (!conf_.EnableLocalCache) return st;
    logs::Error("agollo: first fetch failed, loading the backup file ", BackupFileName(), ": ", st);
    if (Status loaded = caches_.Load(BackupFileName()); !loaded.ok()) return loaded;
  }
  longPoller_->start();
  return {};
}

void Client::OnConfigChange(std::function<void(const ChangeEvent&)> callback) {
  std::lock_guard lock(consumers_mutex_);
  // The lock makes test and creation one step, so concurrent first calls share one queue.
  // deliveryChangeEvent reads updateChan_ without this lock, which is why it is atomic.
  std::shared_ptr<Handoff> queue = updateChan_.load();
  if (!queue) {
    queue = std::make_shared<Handoff>();
    updateChan_.store(queue);
  }
  consumers_.emplace_back([queue, callback = std::move(callback)] {
    while (std::optional<ChangeEvent> event = queue->Take()) {
      // An exception leaving a thread's function would end the process; caught here, it is logged
      // and the loop goes on.
      try {
        callback(*event);
      } catch (const std::exception& e) {
        logs::Error("agollo: change consumer failed: ", e.what());
      }
    }
  });
}

Status Client::Decode(const Apply& apply) const {
  try {
    auto [document, status] = BuildDocument(caches_, conf_.OneNamespaceMode);
    if (!status.ok()) return status;
    return apply(document, conf_.TagName);
  } catch (const std::exception& e) {
    return Status::Fail(std::string("settings do not decode: ") + e.what());
  }
}

Status Client::handleNamespaceUpdate(const std::string& name) {
  auto [event, status] = sync(name);
  if (!status.ok()) return status;
  if (event) deliveryChangeEvent(std::move(*event));
  return {};
}

Result<std::optional<ChangeEvent>> Client::sync(const std::string& name) {
  using Out = Result<std::optional<ChangeEvent>>;
  std::string url = "http://" + conf_.IP + "/configs/" + utils::QueryEscape(conf_.AppID) + "/" +
                    utils::QueryEscape(conf_.Cluster) + "/" + utils::QueryEscape(name) +
                    "?releaseKey=" + utils::QueryEscape(releaseKeyRepo_.Get(name).first) +
                    "&ip=" + utils::QueryEscape(GetLocalIP());
  auto [body, status] = requester_.Request(url);
  if (!status.ok()) return Out::Fail(status.message());
  // An empty body counts as nothing new: success without an event, with values and release key
  // left as they are.
  if (body.empty()) return {};
  auto [result, parsed] = ParseFetchResult(name, body);
  if (!parsed.ok()) return Out::Fail(parsed.message());
  return {handleResult(result.NamespaceName, result.Configurations, result.ReleaseKey), {}};
}

std::optional<ChangeEvent> Client::handleResult(const std::string& name, const Values& configurations,
                                                const std::string& release_key) {
  ChangeEvent event{name, {}};
  std::shared_ptr<Cache> cache = caches_.MustGetCache(name);
  // With a=1, b=2 cached and b=3, c=4 fetched, a is deleted, b modified from 2 to 3 and c added.
  // The copy keeps the old values for comparison while the cache itself changes.
  Values before = cache->Dump();
  for (const auto& [key, old_value] : before) {
    if (configurations.count(key)) continue;
    cache->Delete(key);
    event.Changes[key] = Change{old_value, "", kDelete};
  }
  for (const auto& [key, value] : configurations) {
    cache->Set(key, value);
    auto old = before.find(key);
    if (old == before.end()) {
      event.Changes[key] = Change{"", value, kAdd};
    } else if (old->second != value) {
      event.Changes[key] = Change{old->second, value, kModify};
    }
  }
  // Reached only with a fully parsed reply; after a failed fetch the old key stays and the next
  // request sends it again.
  releaseKeyRepo_.Set(name, release_key);
  if (conf_.EnableLocalCache) {
    // The fetch stands even when the backup cannot be written.
    if (Status st = caches_.Dump(BackupFileName()); !st.ok()) logs::Error("agollo: backup not written: ", st);
  }
  if (event.Changes.empty()) return std::nullopt;
  return event;
}

void Client::deliveryChangeEvent(ChangeEvent event) {
  std::shared_ptr<Handoff> queue = updateChan_.load();
  if (!queue) return;  // no consumer yet: the event is only cached
  queue->Give(std::move(event));
}

}  // namespace korvane::agollo
