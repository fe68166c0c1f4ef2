#pragma once
// One request on its way through the chain of handlers, and the answer being
// built for it. Handlers see only this type, never the HTTP library's.
//
//   void Login(router::Context& c) {
//     std::string name = c.PostForm("user_name");
//     c.Text(200, "hello " + name);
//   }
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "router/values.h"

namespace korvane::router {

// A request's line and headers as read from the wire.
struct Request {
  std::string method;
  std::string path;                                          // decoded, without the query
  std::string target;                                        // as sent: raw path and query
  std::vector<std::pair<std::string, std::string>> headers;  // in the order sent
  std::string remote_addr;
  // When the request was read whole.
  std::chrono::steady_clock::time_point received{};

  // The first value of a header, case-insensitive name; "" when absent.
  std::string HeaderValue(std::string_view name) const;
  bool HasHeader(std::string_view name) const;
};

class Context;

// One step of a chain: a middleware or a handler. Steps marked NeverBlocks
// (see below) run on the thread that read the request; the chain moves to a
// worker at the first step that may block.
class Handler {
 public:
  Handler() = default;
  Handler(std::nullptr_t) {}
  template <class F, class = std::enable_if_t<!std::is_same_v<std::decay_t<F>, Handler> &&
                                              std::is_invocable_v<F&, Context&>>>
  Handler(F&& step) : step_(std::forward<F>(step)) {}

  void operator()(Context& c) const { step_(c); }
  explicit operator bool() const { return static_cast<bool>(step_); }
  bool NeverBlocks() const { return never_blocks_; }

 private:
  friend Handler NeverBlocks(Handler step);
  std::function<void(Context&)> step_;
  bool never_blocks_ = false;
};
using HandlersChain = std::vector<Handler>;

// Marks a step that never waits on a store, a peer, a lock held for long or
// a file, and that calls Next, if at all, as its last act (whatever it did
// after Next would run before the rest of the chain, which goes on on a
// worker). Such steps at the head of a chain run as soon as the request's
// headers are in, before its body is read, so a middleware among them sees
// no body; the route's handler always runs with the body read. A request
// whose chain ends within such steps, a refused token say, is answered
// without a hand-over to a worker, and without reading its body.
Handler NeverBlocks(Handler step);

// One file part of a multipart body. Its content is left where the body was
// read, so it is valid for as long as the request's Context.
struct File {
  std::string field;
  std::string filename;
  std::string content_type;
  std::string_view content;
};

// The body as read from the wire, before any handler runs.
struct Body {
  std::string raw;          // empty for multipart bodies, which arrive as parts
  Values form;              // URL-encoded body or multipart fields
  std::vector<File> files;  // multipart files, in request order
  std::string error;        // why the body could not be read; "" when it could
  // What the files' contents point into, and the body's share of the
  // engine's memory budget, given back when the body goes.
  std::shared_ptr<const void> held = nullptr;
};

// Where a streamed answer writes. Write returns false once the client is gone.
class Sink {
 public:
  virtual ~Sink() = default;
  virtual bool Write(std::string_view bytes) = 0;
  // Ends the answer without its closing chunk, so the client sees a broken
  // download instead of a short file that looks complete.
  virtual void Fail() = 0;
  // For a step that waits long before it writes (on a statement that still
  // sorts): `left` is called, on another thread, as soon as the client is
  // seen gone, or here at once when it was already; it should end that
  // wait without blocking (cut a connection). A later call replaces it,
  // and nullptr takes it away; either returns once a call of the earlier
  // one has ended. The stream takes it away when it ends.
  virtual void WhenLeft(std::function<void()> left) = 0;
};

// Called again while it returns true; false ends the answer.
using StreamStep = std::function<bool(Sink&)>;

class Context {
 public:
  Context(const Request& request, Body body, Values query, std::map<std::string, std::string> params);
  Context(const Context&) = delete;
  Context& operator=(const Context&) = delete;

  // ---- request
  const std::string& Method() const;
  // The decoded path, without the query.
  const std::string& Path() const;
  // The request target as sent: raw path and query.
  const std::string& Target() const;
  // The raw query text after "?", "" when none.
  std::string RawQuery() const;
  // Header value, case-insensitive name; "" when absent.
  std::string Header(const std::string& name) const;
  // Every request header as sent (name, value), in the order sent.
  std::vector<std::pair<std::string, std::string>> Headers() const;
  // The peer's IP address (no port). Forwarding headers are not consulted:
  // any client can write them.
  const std::string& ClientIP() const;
  // When the request was read whole, before it waited for a worker.
  std::chrono::steady_clock::time_point Received() const { return request_.received; }
  // The media type of the body, lower case, without parameters.
  std::string ContentType() const;
  const std::string& RawBody() const { return body_.raw; }
  // Why the body could not be read; "" when it was read.
  const std::string& BodyError() const { return body_.error; }

  // Query string only.
  const Values& QueryValues() const { return query_; }
  std::string Query(const std::string& key) const { return First(query_, key); }
  bool HasQuery(const std::string& key) const { return query_.count(key) != 0; }
  // Form fields of the body only (URL-encoded or multipart), never the query.
  const Values& PostFormValues() const { return body_.form; }
  std::string PostForm(const std::string& key) const { return First(body_.form, key); }
  bool HasPostForm(const std::string& key) const { return body_.form.count(key) != 0; }
  // The body's field when the body has the key, else the query's.
  std::string FormValue(const std::string& key) const;
  // Files of a multipart body; FormFile gives the first one of a field.
  const std::vector<File>& Files() const { return body_.files; }
  const File* FormFile(const std::string& field) const;
  // A path parameter (":token" in "/refresh/:token"); "" when absent.
  std::string Param(const std::string& name) const;

  // ---- chain
  // Runs the rest of the chain; a middleware that returns without calling it
  // ends the chain there.
  void Next();
  // Stops the chain: no later handler runs, also when Next is called.
  void Abort() { aborted_ = true; }
  void AbortWithStatus(int code);
  bool IsAborted() const { return aborted_; }

  // ---- values kept for the rest of the request
  void Set(const std::string& key, std::string value) { keys_[key] = std::move(value); }
  std::string Get(const std::string& key) const;

  // ---- answer
  void Status(int code) { status_ = code; }
  int StatusCode() const { return status_; }
  // Replaces any value set before under the same name (case-insensitive).
  void SetHeader(const std::string& name, const std::string& value);
  // Plain text, "text/plain; charset=utf-8".
  void Text(int code, std::string body);
  void Data(int code, const std::string& content_type, std::string bytes);
  // Rendered JSON text, "application/json; charset=utf-8".
  void Json(int code, std::string json_text);
  void Redirect(int code, const std::string& location);
  // A chunked answer written as it is produced; `step` runs after the chain,
  // on the request's thread, so everything it captures must own its data.
  void Stream(const std::string& content_type, StreamStep step);

  // ---- for the engine
  void SetChain(const HandlersChain* global, const HandlersChain* route);
  // While set, Next stops before a step that may block and leaves the chain
  // Suspended there; Resume runs on from there.
  void SetNonBlockingOnly(bool on) { non_blocking_only_ = on; }
  // While set (the body is still to be read), Next stops before the chain's
  // last step as well: the handler sees the whole request.
  void SetBodyPending(bool on) { body_pending_ = on; }
  void SetBody(Body body) { body_ = std::move(body); }
  bool Suspended() const { return suspended_; }
  void Resume();
  // Where a suspended chain resumes, and what its steps had kept and
  // answered by then: a run of the rest that is put aside (utils::Rerun)
  // is rewound there, to run again as if it never had.
  struct ResumePoint {
    size_t next = 0;
    bool aborted = false;
    std::map<std::string, std::string> keys;
    int status = 200;
    std::vector<std::pair<std::string, std::string>> headers;
  };
  ResumePoint Point() const { return {next_, aborted_, keys_, status_, headers_}; }
  void Rewind(const ResumePoint& point);
  // Drops what the handlers wrote (headers stay), e.g. after a failure.
  void ResetAnswer();
  std::vector<std::pair<std::string, std::string>>& AnswerHeaders() { return headers_; }
  std::string& AnswerBody() { return answer_; }
  const std::string& AnswerContentType() const { return content_type_; }
  StreamStep& AnswerStream() { return stream_; }

 private:
  const Request& request_;
  Body body_;
  Values query_;
  std::map<std::string, std::string> params_;
  std::map<std::string, std::string> keys_;

  const HandlersChain* global_ = nullptr;
  const HandlersChain* route_ = nullptr;
  size_t next_ = 0;
  bool aborted_ = false;
  bool non_blocking_only_ = false;
  bool body_pending_ = false;
  bool suspended_ = false;

  int status_ = 200;
  std::vector<std::pair<std::string, std::string>> headers_;
  std::string content_type_;
  std::string answer_;
  StreamStep stream_;
};

}  // namespace korvane::router
