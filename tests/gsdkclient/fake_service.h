#pragma once
// A loopback stand-in for the game service: accepts connections on
// 127.0.0.1, reads full-duplex frames, splits each request into its signed
// header and its call, records it, and lets the test answer as it likes.
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "gsdkclient/hprose/value.h"

namespace korvane::gsdkclient::testing {

struct Request {
  uint32_t id = 0;
  std::string body;    // the whole frame body
  std::string header;  // the bytes before the zero byte
  std::string name;    // the called operation
  hprose::List args;
};

class FakeService {
 public:
  // Runs on the connection's reader thread; may answer at once or later.
  using Handler = std::function<void(FakeService&, const Request&)>;

  explicit FakeService(Handler handler = nullptr);
  ~FakeService();

  int port() const { return port_; }
  void SetHandler(Handler handler);

  // Answers on the newest connection.
  void Reply(uint32_t id, const std::string& body);
  void ReplyValue(uint32_t id, const hprose::Value& value);
  void ReplyError(uint32_t id, const std::string& text);
  void WriteRaw(const std::string& bytes);
  void CloseConnection();

  // Stops accepting, so that connects are refused; Listen takes the port back.
  void StopListening();
  void Listen();

  // Off for long runs: requests are then answered but not kept.
  void SetRecording(bool on) { recording_ = on; }
  int connections() const { return connections_.load(); }
  std::vector<Request> requests();
  // Waits up to two seconds for at least n requests in all.
  bool WaitForRequests(std::size_t n);

 private:
  void AcceptLoop(int listener);
  void ServeConnection(int fd);
  void Send(int fd, const std::string& bytes);

  int port_ = 0;
  std::atomic<int> listener_{-1};
  std::atomic<int> connections_{0};
  std::atomic<bool> recording_{true};
  std::mutex write_mu_;
  std::thread acceptor_;
  std::mutex mu_;
  std::condition_variable cv_;
  Handler handler_;
  std::vector<Request> requests_;
  int current_fd_ = -1;
  std::vector<int> fds_;
  std::vector<std::thread> readers_;
};

// The fake in a process of its own, so that what it holds (a batch of
// large replies, say) does not count in the memory of the process that
// calls it. Ends with the object.
class FakeServiceProcess {
 public:
  explicit FakeServiceProcess(FakeService::Handler handler);
  ~FakeServiceProcess();
  FakeServiceProcess(const FakeServiceProcess&) = delete;
  FakeServiceProcess& operator=(const FakeServiceProcess&) = delete;
  int port() const { return port_; }

 private:
  int pid_ = -1;
  int port_ = 0;
};

// The reply bodies a test writes by hand.
std::string ResultBody(const hprose::Value& value);
std::string ErrorBody(const std::string& text);

}  // namespace korvane::gsdkclient::testing
