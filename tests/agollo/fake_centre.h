#pragma once
// A loopback configuration centre for the tests: scripted releases, the long
// poll of notifications and the fetch of one namespace, with a record of what
// it received and hooks that script faults.
#include <gtest/gtest.h>
#include <httplib.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

namespace korvane::agollo::testing {

using Values = std::map<std::string, std::string>;

class FakeCentre {
 public:
  struct Fetch {
    std::string path;  // "/configs/<app>/<cluster>/<namespace>"
    std::string release_key;
    std::string ip;
  };
  // A fault answers the request in its own way when it returns true.
  using Fault = std::function<bool(const httplib::Request&, httplib::Response&)>;

  explicit FakeCentre(std::string app_id = "korvane", std::string cluster = "default")
      : app_id_(std::move(app_id)), cluster_(std::move(cluster)) {
    server_.Get("/notifications/v2",
                [this](const httplib::Request& req, httplib::Response& res) { Notifications(req, res); });
    server_.Get(R"(/configs/([^/]*)/([^/]*)/([^/]*))",
                [this](const httplib::Request& req, httplib::Response& res) { Configs(req, res); });
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    while (!server_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }

  ~FakeCentre() {
    {
      std::lock_guard lock(mutex_);
      closing_ = true;
      changed_.notify_all();
    }
    server_.stop();
    thread_.join();
  }

  std::string Address() const { return "127.0.0.1:" + std::to_string(port_); }

  // A new release of the namespace: new values, release key and id.
  void Release(const std::string& name, Values values) {
    std::lock_guard lock(mutex_);
    Namespace& ns = namespaces_[name];
    ns.values = std::move(values);
    ns.id = ++last_id_;
    ns.release_key = "release-" + std::to_string(ns.id);
    changed_.notify_all();
  }

  // Replacing a fault also ends the requests that Hang holds.
  void SetPollFault(Fault fault) {
    std::lock_guard lock(mutex_);
    poll_fault_ = std::move(fault);
    ++fault_generation_;
    changed_.notify_all();
  }
  void SetFetchFault(Fault fault) {
    std::lock_guard lock(mutex_);
    fetch_fault_ = std::move(fault);
    ++fault_generation_;
    changed_.notify_all();
  }

  // Whether releases of namespaces missing from a poll are announced.
  void AnnounceUnasked() {
    std::lock_guard lock(mutex_);
    announce_unasked_ = true;
  }

  // The decoded "notifications" parameter of every poll so far.
  std::vector<nlohmann::json> Polls() const {
    std::lock_guard lock(mutex_);
    return polls_;
  }
  std::vector<Fetch> Fetches() const {
    std::lock_guard lock(mutex_);
    return fetches_;
  }

  // Holds the request until the fault is replaced or the centre closes: a
  // centre that never answers. Answers 503 if it gets to answer at all.
  bool Hang(httplib::Response& res) {
    std::unique_lock lock(mutex_);
    int64_t generation = fault_generation_;
    changed_.wait(lock, [&] { return closing_ || fault_generation_ != generation; });
    res.status = 503;
    return true;
  }

 private:
  struct Namespace {
    Values values;
    int64_t id = 0;
    std::string release_key;
  };

  // Namespaces the client has not seen at their latest id, as the reply.
  nlohmann::json Changed(const nlohmann::json& asked) const {
    nlohmann::json reply = nlohmann::json::array();
    for (const auto& item : asked) {
      std::string name = item.value("namespaceName", "");
      int64_t id = item.value("notificationId", int64_t{0});
      auto it = namespaces_.find(name);
      if (it != namespaces_.end() && it->second.id != id) {
        reply.push_back({{"namespaceName", name}, {"notificationId", it->second.id}});
      }
    }
    // Releases of namespaces that the client did not ask about (not
    // configured) are announced too, once.
    for (const auto& [name, ns] : namespaces_) {
      bool asked_for = false;
      for (const auto& item : asked) asked_for = asked_for || item.value("namespaceName", "") == name;
      if (!asked_for && announce_unasked_)
        reply.push_back({{"namespaceName", name}, {"notificationId", ns.id}});
    }
    return reply;
  }

  void Notifications(const httplib::Request& req, httplib::Response& res) {
    EXPECT_EQ(req.get_param_value("appId"), app_id_);
    EXPECT_EQ(req.get_param_value("cluster"), cluster_);
    nlohmann::json asked = nlohmann::json::parse(req.get_param_value("notifications"), nullptr, false);
    EXPECT_TRUE(asked.is_array()) << req.get_param_value("notifications");
    Fault fault;
    {
      std::lock_guard lock(mutex_);
      polls_.push_back(asked);
      fault = poll_fault_;
    }
    if (fault && fault(req, res)) return;
    std::unique_lock lock(mutex_);
    nlohmann::json reply;
    changed_.wait_for(lock, std::chrono::milliseconds(150), [&] {
      reply = Changed(asked);
      return closing_ || !reply.empty();
    });
    if (reply.empty()) {
      res.status = 304;
      return;
    }
    res.set_content(reply.dump(), "application/json");
  }

  void Configs(const httplib::Request& req, httplib::Response& res) {
    EXPECT_EQ(req.matches[1], app_id_);
    EXPECT_EQ(req.matches[2], cluster_);
    EXPECT_TRUE(req.has_param("releaseKey"));
    EXPECT_TRUE(req.has_param("ip"));
    Fault fault;
    {
      std::lock_guard lock(mutex_);
      fetches_.push_back({req.path, req.get_param_value("releaseKey"), req.get_param_value("ip")});
      fault = fetch_fault_;
    }
    if (fault && fault(req, res)) return;
    std::lock_guard lock(mutex_);
    auto it = namespaces_.find(req.matches[3]);
    if (it == namespaces_.end()) {
      res.status = 404;
      return;
    }
    if (req.get_param_value("releaseKey") == it->second.release_key) {
      res.status = 304;
      return;
    }
    nlohmann::json reply = {{"appId", app_id_},
                            {"cluster", cluster_},
                            {"namespaceName", it->first},
                            {"configurations", it->second.values},
                            {"releaseKey", it->second.release_key}};
    res.set_content(reply.dump(), "application/json");
  }

  std::string app_id_;
  std::string cluster_;
  httplib::Server server_;
  int port_ = 0;
  std::thread thread_;
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  bool closing_ = false;
  bool announce_unasked_ = false;
  int64_t fault_generation_ = 0;
  int64_t last_id_ = 0;
  std::map<std::string, Namespace> namespaces_;
  Fault poll_fault_;
  Fault fetch_fault_;
  std::vector<nlohmann::json> polls_;
  std::vector<Fetch> fetches_;
};

}  // namespace korvane::agollo::testing
