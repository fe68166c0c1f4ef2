#pragma once
// The game service's transport: many calls at once over one TCP connection.
// Each call gets a 32-bit id and goes out as one frame (4 bytes of length
// with the top bit set, 4 bytes of id, the body); the reply frame with the
// same id completes it, in whatever order replies come. One sender and one
// receiver thread serve each open connection. Before it reads a reply's
// body, the receiver takes the reply's share of the memory that all
// replies in flight may hold (reply_memory.h), waiting for it at most until
// the call's time-out, so that the replies behind it wait too: what is not
// read stays in the socket.
//
//   auto [client, st] = NewFullDuplexTCPClient({"tcp4://127.0.0.1:8800/"});
//   client->MaxConcurrentRequests = 51200;
//   if (Status st = client->Init(); !st.ok()) ...
//   auto [value, status] = client->Invoke("UserInfo", {12345});
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "gsdkclient/hprose/client.h"
#include "gsdkclient/socket.h"
#include "utils/status.h"

namespace korvane::gsdkclient {

inline constexpr char kErrClientIsAlreadyClosed[] = "The Client is already closed";
inline constexpr char kErrTimeout[] = "timeout";
// A reply came but no room for it among the replies in flight within the
// call's time-out (see reply_memory.h); the service answered.
inline constexpr char kErrNoReplyMemory[] =
    "gsdk: the replies in flight held the memory they may take (gsdk.max_reply_memory) until the call's "
    "time-out";

class FullDuplexTCPClient : public hprose::Client {
 public:
  FullDuplexTCPClient();
  // Ends the open connection and waits for its threads.
  ~FullDuplexTCPClient() override;

  // Every URI of scheme "tcp", "tcp4" or "tcp6", all the same; one of them,
  // picked at random, becomes the current one.
  Status SetURIList(std::vector<std::string> uris);
  const std::string& URI() const { return uri_; }

  // Opens a connection to the current URI and starts its threads. A failed
  // connect changes nothing; a success replaces the previous connection,
  // which must have no calls in flight.
  Status Init();

  // Socket settings applied by Init (0: the system's default).
  int ReadBuffer = 0;
  int WriteBuffer = 0;
  int Linger = -1;
  bool NoDelay = true;
  bool KeepAlive = true;
  // Keep-alive probing, as SocketOptions: a silently lost peer is noticed
  // and the connection failed within 30 s (0: the system's value).
  int KeepAliveIdle = 15;     // seconds
  int KeepAliveInterval = 5;  // seconds
  int KeepAliveProbes = 3;
  // Bound of calls in flight, copied in by Init.
  int MaxConcurrentRequests = 51200;

 protected:
  Result<std::string> SendAndReceive(std::string_view request, hprose::CallContext& context) override;

 private:
  struct Slot;
  struct Connection;

  // Fails the connection's calls with the error and ends it; a connection
  // already ended (or replaced) is left alone, so an old connection's threads
  // never touch its successor.
  void Close(const std::shared_ptr<Connection>& conn, const Status& error);
  // Marks the connection closed and gives back its pending calls, to be
  // failed once the limiter's mutex is released.
  std::unordered_map<uint32_t, Slot*> CloseLocked(const std::shared_ptr<Connection>& conn);
  void SendLoop(const std::shared_ptr<Connection>& conn);
  void ReceiveLoop(const std::shared_ptr<Connection>& conn);
  // One reply frame, its header read: its memory taken, its body read and
  // handed to its call; or passed over when no call waits for it.
  Status Receive(const std::shared_ptr<Connection>& conn, FrameReader& reader, const FrameHeader& header);
  // Takes the call's entry off the books; null when it is gone.
  Slot* Claim(const std::shared_ptr<Connection>& conn, uint32_t id);

  std::string uri_;
  std::atomic<uint32_t> next_id_{0};
  std::mutex init_mu_;  // one Init (or the destructor) at a time

  // The limiter: guards the count, the current connection and each
  // connection's pending calls and closed flag.
  std::mutex mu_;
  std::condition_variable limiter_cv_;
  int bound_ = 0;
  int request_count_ = 0;
  std::shared_ptr<Connection> current_;
};

// A client for the URIs, with no connection yet; fails on an empty list
// ("uriList must contain at least one uri") or mixed schemes ("Not support
// multiple protocol").
Result<std::unique_ptr<FullDuplexTCPClient>> NewFullDuplexTCPClient(std::vector<std::string> uris);

}  // namespace korvane::gsdkclient
