#pragma once
// The game-service client: one `Instance` owns the one connection, signs
// every request, counts calls and reconnects after connection failures;
// callers hold `GSDK` handles that share its operations.
//
//   gsdkclient::Option option{.IP = addr, .Port = port, .AppID = app, .AuthKey = key};
//   auto [instance, st] = gsdkclient::NewInstance(option);  // st: the connect error
//   gsdkclient::SetDefaultInstance(instance);
//   auto cli = std::make_shared<gsdkclient::GSDK>(instance->NewClient());
//   logs::Infof("gsdk init:%v", *cli);
#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "gsdkclient/apis.h"
#include "gsdkclient/gsdk.h"
#include "gsdkclient/rwlock.h"
#include "gsdkclient/transport.h"
#include "utils/status.h"

namespace korvane::gsdkclient {

struct Option {
  std::string IP;
  int64_t Port = 0;
  std::string AppID;
  std::string AuthKey;                // signs requests; never sent, never shown
  int64_t SlowLimit = 0;              // milliseconds; 0 or less: calls are not timed
  int64_t MaxPoolSize = 0;            // read by nothing
  int64_t MaxConcurrentRequests = 0;  // below 1: 51200
  int64_t RetryInterval = 0;          // milliseconds; exactly 0: 500; below 0: no pause
  int64_t RetryCount = 0;             // exactly 0: 10; below 0: stop at the first failed reconnect
};

class Instance : public std::enable_shared_from_this<Instance> {
 public:
  // A new handle sharing this instance's operations (which keep the instance
  // alive), with empty client info and Msg.
  GSDK NewClient();
  GSDK GetClient() { return NewClient(); }

  const Option& option() const { return option_; }
  // Calls in progress now, and the most seen at once.
  int64_t GetConcurrent() const { return curConcurrent_.load(); }
  int64_t GetMaxConcurrent() const { return maxConcurrent_.load(); }
  // The connection, for settings such as the call time-out.
  FullDuplexTCPClient& Transport() { return *client_; }

 private:
  friend Result<std::shared_ptr<Instance>> NewInstance(Option& option);
  Instance() = default;

  Result<Value> Invoke(const std::string& name, hprose::List& args, hprose::CallContext& context,
                       const hprose::Client::NextInvoke& next);
  Result<Value> Attempt(const std::string& name, hprose::List& args, hprose::CallContext& context,
                        const hprose::Client::NextInvoke& next);
  // Init under the exclusive lock; the pause after a failure is taken while
  // still holding it, so every other call waits through it.
  Status Reconnect(int64_t failed_before);
  Result<std::string> Sign(std::string request, hprose::CallContext& context,
                           const hprose::Client::NextFilter& next) const;

  GsdkAPIs api_;
  Option option_;
  std::unique_ptr<FullDuplexTCPClient> client_;
  WriterPreferringRwLock rmu_;
  std::atomic<int64_t> maxConcurrent_{0};
  std::atomic<int64_t> curConcurrent_{0};
};

// Writes the defaults into `option`, connects, and binds the operations;
// fails with the connect error's text when the first connect fails.
Result<std::shared_ptr<Instance>> NewInstance(Option& option);

// The module's instance, set by Connect (or by start-up).
std::shared_ptr<Instance> DefaultInstance();
void SetDefaultInstance(std::shared_ptr<Instance> instance);
Status Connect(Option& option);
// A new handle of the module's instance; unbound when there is none.
GSDK Client();

}  // namespace korvane::gsdkclient
