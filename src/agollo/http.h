#pragma once
// The two kinds of request the client sends to the centre: HTTP GET with a
// whole-request time-out.
#include <atomic>
#include <chrono>
#include <string>

#include "agollo/release.h"
#include "utils/status.h"

namespace korvane::agollo {

class Requester {
 public:
  // `stop`, when given, aborts a request in flight once it becomes true.
  Requester(std::chrono::milliseconds timeout, std::chrono::milliseconds connect_timeout,
            const std::atomic<bool>* stop = nullptr, std::size_t max_body = kMaxAnswerBytes);

  // The body of a 200 reply. "" (nothing to report) for 304 Not Modified,
  // with which the centre answers a poll or fetch that found no change, and
  // for an empty body. Any other status, a transport failure, the time-out
  // or a body longer than `max_body` (ended as soon as it passes it) is an
  // error.
  Result<std::string> Request(const std::string& url) const;

 private:
  std::chrono::milliseconds timeout_;
  std::chrono::milliseconds connect_timeout_;
  const std::atomic<bool>* stop_;
  std::size_t max_body_;
};

// The first non-loopback IPv4 address of the machine's interfaces in the
// order the system lists them, dotted; "" when there is none.
std::string GetLocalIP();

}  // namespace korvane::agollo
