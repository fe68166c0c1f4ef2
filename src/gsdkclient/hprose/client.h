#pragma once
// The RPC client core: encodes a call, passes the request bytes through the
// after-filter handlers to the transport, and decodes the reply; invoke
// handlers wrap the whole of each call. Handlers are added before the first
// call; the first one added is the outermost.
#include <chrono>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "gsdkclient/hprose/value.h"
#include "gsdkclient/reply_memory.h"
#include "utils/status.h"

namespace korvane::gsdkclient::hprose {

// What one call carries besides its arguments.
struct CallContext {
  std::chrono::milliseconds timeout{30000};
  std::map<std::string, std::string> values;
  // Whether the service answered the last attempt at all (a result, an
  // error reply, bytes that do not decode, or a reply that found no room
  // among the replies in flight); false when the transport failed: not
  // connected, the connection lost, no reply in time.
  bool replied = false;
  // The reply's share of the memory all replies in flight may hold, when
  // the transport took one: the decode stays within it, and it is held
  // until the results are converted.
  ReplyMemory memory;
};

class Client {
 public:
  using NextInvoke = std::function<Result<Value>(const std::string& name, List& args, CallContext& context)>;
  using InvokeHandler = std::function<Result<Value>(const std::string& name, List& args, CallContext& context,
                                                    const NextInvoke& next)>;
  using NextFilter = std::function<Result<std::string>(std::string request, CallContext& context)>;
  using FilterHandler =
      std::function<Result<std::string>(std::string request, CallContext& context, const NextFilter& next)>;

  Client() = default;
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;
  virtual ~Client() = default;

  void AddInvokeHandler(InvokeHandler handler) { invoke_handlers_.push_back(std::move(handler)); }
  void AddAfterFilterHandler(FilterHandler handler) { filter_handlers_.push_back(std::move(handler)); }

  // The time-out of every call; 30 seconds unless changed.
  void SetTimeout(std::chrono::milliseconds timeout) { timeout_ = timeout; }
  std::chrono::milliseconds Timeout() const { return timeout_; }

  // The result of the remote operation, or the error of the call: a
  // transport failure, a reply that does not decode, or the text of the
  // service's own error reply.
  Result<Value> Invoke(const std::string& name, List args);
  // As Invoke, and whether the service answered (CallContext::replied).
  Result<Value> Invoke(const std::string& name, List args, bool& replied);
  // As Invoke, also handing over the reply's share of memory, which the
  // caller holds while it converts the results.
  Result<Value> Invoke(const std::string& name, List args, bool& replied, ReplyMemory& memory);

 protected:
  // One request out, its reply back; a transport that holds memory for the
  // reply puts it in `context`, and one that got an answer it could not
  // take sets `replied`.
  virtual Result<std::string> SendAndReceive(std::string_view request, CallContext& context) = 0;

 private:
  Result<Value> InvokeFrom(std::size_t handler, const std::string& name, List& args, CallContext& context);
  Result<std::string> FilterFrom(std::size_t handler, std::string request, CallContext& context);

  std::chrono::milliseconds timeout_{30000};
  std::vector<InvokeHandler> invoke_handlers_;
  std::vector<FilterHandler> filter_handlers_;
};

}  // namespace korvane::gsdkclient::hprose
