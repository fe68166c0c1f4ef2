/*
 * Runs an httplib server on its own thread and routes requests through a table that tests fill
 * with On. Serve records a request, picks a handler and calls it. The table and the request log
 * are shared between the test's thread and the server's, so mu_ guards both.
 */
#include "support/fake_http_server.h"

#include <chrono>
#include <stdexcept>

namespace korvane::testsupport {

namespace {

template <typename Map>
std::string First(const Map& m, const std::string& key) {
  auto it = m.find(key);
  return it == m.end() ? std::string() : it->second;
}

}  // namespace

std::string RecordedRequest::Header(const std::string& key) const { return First(headers, key); }

std::string RecordedRequest::Param(const std::string& key) const { return First(params, key); }

FakeHttpServer::FakeHttpServer() {
  const auto serve = [this](const httplib::Request& req, httplib::Response& res) { Serve(req, res); };
  // One catch-all route per method, so handlers can be added while serving.
  const std::string any = R"(.*)";
  server_.Get(any, serve);
  server_.Post(any, serve);
  server_.Put(any, serve);
  server_.Patch(any, serve);
  server_.Delete(any, serve);
  server_.Options(any, serve);
  // Bound before the thread starts, so port_ is set and a failure throws in the caller.
  port_ = server_.bind_to_any_port("127.0.0.1");
  if (port_ <= 0) throw std::runtime_error("FakeHttpServer: cannot bind a port on 127.0.0.1");
  thread_ = std::thread([this] { server_.listen_after_bind(); });
  // Waits for the server loop, at most 500 times 2 ms, about one second.
  for (int i = 0; i < 500 && !server_.is_running(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
}

FakeHttpServer::~FakeHttpServer() {
  // Makes listen_after_bind return, so that the join below can finish.
  server_.stop();
  if (thread_.joinable()) thread_.join();
}

void FakeHttpServer::On(const std::string& method, const std::string& path, Handler handler) {
  std::lock_guard lock(mu_);
  handlers_[{method, path}] = std::move(handler);
}

std::string FakeHttpServer::Url() const { return "http://" + HostPort(); }

std::string FakeHttpServer::HostPort() const { return "127.0.0.1:" + std::to_string(port_); }

std::vector<RecordedRequest> FakeHttpServer::Requests() const {
  std::lock_guard lock(mu_);
  return requests_;
}

void FakeHttpServer::ClearRequests() {
  std::lock_guard lock(mu_);
  requests_.clear();
}

void FakeHttpServer::Serve(const httplib::Request& req, httplib::Response& res) {
  // Copied under the lock and called after its release, so a handler may itself call On or
  // Requests without deadlock.
  Handler handler;
  {
    std::lock_guard lock(mu_);
    // Recorded before the answer goes out, so a client that has its reply finds the request in
    // Requests.
    requests_.push_back({req.method, req.path, req.body, req.headers, req.params});
    auto it = handlers_.find({req.method, req.path});
    // The path outranks the method: for GET /a, a handler for "*" on /a wins over one for GET on
    // "*".
    if (it == handlers_.end()) it = handlers_.find({"*", req.path});
    if (it == handlers_.end()) it = handlers_.find({req.method, "*"});
    if (it != handlers_.end()) handler = it->second;
  }
  if (!handler) {
    res.status = 404;
    res.set_content("no handler", "text/plain");
    return;
  }
  handler(req, res);
}

}  // namespace korvane::testsupport
