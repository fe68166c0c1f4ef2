#pragma once
// A loopback HTTP peer for tests of our outside clients: it listens on
// 127.0.0.1 on a free port, answers with the handlers a test registers and
// records every request it receives, so a test can check what was sent.
#include <httplib.h>

#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace korvane::testsupport {

struct RecordedRequest {
  std::string method;
  std::string path;
  std::string body;
  httplib::Headers headers;
  httplib::Params params;  // query and form fields

  std::string Header(const std::string& key) const;
  std::string Param(const std::string& key) const;
};

class FakeHttpServer {
 public:
  using Handler = std::function<void(const httplib::Request&, httplib::Response&)>;

  // Binds and starts serving before it returns; throws std::runtime_error
  // when no port can be bound.
  FakeHttpServer();
  ~FakeHttpServer();
  FakeHttpServer(const FakeHttpServer&) = delete;
  FakeHttpServer& operator=(const FakeHttpServer&) = delete;

  // Answers `method` ("GET", "POST", ... or "*" for any) on the exact
  // `path`, or on every path without a handler of its own when `path` is
  // "*". May be called while serving; a later registration replaces an
  // earlier one. Unregistered requests get 404 and are recorded as well.
  void On(const std::string& method, const std::string& path, Handler handler);

  int Port() const { return port_; }
  std::string Url() const;       // "http://127.0.0.1:<port>"
  std::string HostPort() const;  // "127.0.0.1:<port>"

  std::vector<RecordedRequest> Requests() const;
  void ClearRequests();

 private:
  void Serve(const httplib::Request& req, httplib::Response& res);

  httplib::Server server_;
  int port_ = -1;
  std::thread thread_;
  mutable std::mutex mu_;
  std::map<std::pair<std::string, std::string>, Handler> handlers_;
  std::vector<RecordedRequest> requests_;
};

}  // namespace korvane::testsupport
