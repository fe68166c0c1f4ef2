#include "router/serve.h"

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <sched.h>

#include <algorithm>
#include <charconv>
#include <map>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <future>
#include <mutex>
#include <optional>
#include <thread>

#include "logs/logs.h"
#include "router/worker_pool.h"

namespace korvane::router {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = net::ip::tcp;
// Streams and sockets bound to their I/O context's own executor type: no
// type-erased executor to copy on every operation.
using Stream = beast::basic_stream<tcp, net::io_context::executor_type, beast::unlimited_rate_policy>;
using Socket = Stream::socket_type;

namespace {

bool CarriesBody(const std::string& method) {
  return method == "POST" || method == "PUT" || method == "PATCH" || method == "DELETE";
}

std::string Lower(std::string_view text) {
  std::string out(text);
  for (char& ch : out) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  return out;
}

// The media type without parameters, lower case.
std::string MediaType(const std::string& content_type) {
  std::string type = Lower(content_type.substr(0, content_type.find(';')));
  while (!type.empty() && (type.back() == ' ' || type.back() == '\t')) type.pop_back();
  size_t start = type.find_first_not_of(" \t");
  return start == std::string::npos ? std::string() : type.substr(start);
}

// The head of an answer: the handlers' headers in the order they set them,
// then type, framing and connection.
void AppendHead(std::string& out, const Answer& a, bool close, bool chunked, size_t length) {
  std::string_view reason = http::obsolete_reason(static_cast<http::status>(a.status));
  char number[24];
  out += "HTTP/1.1 ";
  out.append(number, std::to_chars(number, number + sizeof number, a.status).ptr - number);
  out += ' ';
  out += reason;
  out += "\r\n";
  for (const auto& [name, value] : a.headers) {
    out += name;
    out += ": ";
    out += value;
    out += "\r\n";
  }
  if (!a.content_type.empty()) {
    out += "Content-Type: ";
    out += a.content_type;
    out += "\r\n";
  }
  if (chunked) {
    out += "Transfer-Encoding: chunked\r\n";
  } else if (a.status != 204 && a.status != 304 && a.status >= 200) {
    out += "Content-Length: ";
    out.append(number, std::to_chars(number, number + sizeof number, length).ptr - number);
    out += "\r\n";
  }
  if (close) out += "Connection: close\r\n";
  out += "\r\n";
}

std::string Head(const Answer& a, bool close, bool chunked, size_t length) {
  std::string out;
  AppendHead(out, a, close, chunked, length);
  return out;
}

std::string Chunk(std::string_view bytes) {
  char size[24];
  std::snprintf(size, sizeof size, "%zx\r\n", bytes.size());
  std::string out = size;
  out.append(bytes);
  out += "\r\n";
  return out;
}

// The cores this process may run on (its affinity, which a container or
// taskset narrows), for one I/O thread per core at most.
int UsableCores() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) == 0 && CPU_COUNT(&set) > 0) return CPU_COUNT(&set);
  return std::max(1, int(std::thread::hardware_concurrency()));
}

}  // namespace

struct Server::Impl {
  Impl(const EngineOptions& o, Routing r)
      : options(o),
        routing(std::move(r)),
        io_threads(o.io_threads > 0 ? o.io_threads : UsableCores()),
        pool(o.workers, o.queue, o.worker_idle) {
    for (int i = 0; i < io_threads; ++i) {
      ios.push_back(std::make_unique<net::io_context>(1));
      keep.push_back(net::make_work_guard(*ios.back()));
    }
    acceptor.emplace(*ios.front());
    accept_retry.emplace(*ios.front());
  }

  class Session;

  void Accept();

  // Takes `bytes` from the memory budget for bodies; false when it is spent.
  bool Reserve(size_t bytes) {
    size_t used = body_memory.load();
    do {
      if (used + bytes > options.max_body_memory) return false;
    } while (!body_memory.compare_exchange_weak(used, used + bytes));
    return true;
  }
  void Unreserve(size_t bytes) { body_memory -= bytes; }

  // Sessions that outlive Stop go with the I/O contexts and still count
  // themselves out: everything they touch is declared before them.
  const EngineOptions options;
  const Routing routing;
  const int io_threads;
  std::atomic<int> connections{0};
  std::atomic<size_t> body_memory{0};
  std::atomic<bool> stopping{false};
  WorkerPool pool;
  // One context per I/O thread, each run by its thread alone: a connection
  // lives on one of them, so its steps need no strand, and the threads never
  // contend for one event queue.
  std::vector<std::unique_ptr<net::io_context>> ios;
  std::vector<net::executor_work_guard<net::io_context::executor_type>> keep;
  size_t next_io = 0;
  std::optional<tcp::acceptor> acceptor;
  std::optional<net::steady_timer> accept_retry;
  std::vector<std::thread> threads;
};

// One connection. Every step on the socket runs on the session's I/O thread;
// a worker that streams an answer hands each chunk to that thread and waits
// until it is written, so a slow reader holds back its producer.
class Server::Impl::Session : public std::enable_shared_from_this<Session> {
 public:
  Session(Impl& server, Socket socket) : server_(server), stream_(std::move(socket)) {
    ++server_.connections;
    beast::error_code ec;
    auto peer = stream_.socket().remote_endpoint(ec);
    if (!ec) remote_ = peer.address().to_string();
    stream_.socket().set_option(tcp::no_delay(true), ec);
    stream_.socket().non_blocking(true, ec);
  }
  ~Session() {
    Release();
    --server_.connections;
  }

  void Start() { WaitForRequest(); }

 private:
  const EngineOptions& options() const { return server_.options; }

  // Between requests: nothing is held but the socket until the first byte.
  void WaitForRequest() {
    if (buffer_.size() > 0) return ReadHeader();
    stream_.expires_after(options().idle_timeout);
    stream_.async_read_some(buffer_.prepare(4096), [self = shared_from_this()](beast::error_code ec, size_t n) {
      if (ec) return self->Close();
      self->buffer_.commit(n);
      self->ReadHeader();
    });
  }

  void ReadHeader() {
    parser_.emplace();
    parser_->header_limit(static_cast<std::uint32_t>(std::min<size_t>(options().max_header_bytes, UINT32_MAX)));
    parser_->body_limit(boost::none);
    stream_.expires_after(options().header_timeout);
    http::async_read_header(stream_, buffer_, *parser_, [self = shared_from_this()](beast::error_code ec, size_t) {
      self->OnHeader(ec);
    });
  }

  void OnHeader(beast::error_code ec) {
    if (ec == http::error::header_limit) return Refuse(431);
    if (ec == http::error::body_limit) return Refuse(413);
    if (ec) return IsParseError(ec) ? Refuse(400) : Close();
    const auto& msg = parser_->get();
    int lengths = 0;
    for (const auto& field : msg) lengths += field.name() == http::field::content_length ? 1 : 0;
    bool chunked = parser_->chunked();
    if (lengths > 1 || (lengths == 1 && (chunked || msg.count(http::field::transfer_encoding) > 0))) {
      return Refuse(400);
    }
    if (msg.count(http::field::transfer_encoding) > 0 && !chunked) return Refuse(400);
    // An HTTP/1.1 request names its host (RFC 9112, section 3.2); HTTP/1.0
    // clients may leave it out.
    if (msg.version() >= 11 && msg.count(http::field::host) == 0) return Refuse(400);

    request_ = Request{};
    request_.method = std::string(msg.method_string());
    request_.target = std::string(msg.target());
    std::string raw_path = request_.target.substr(0, request_.target.find('?'));
    if (!Unescape(raw_path, false, request_.path)) request_.path = raw_path;
    for (const auto& field : msg) request_.headers.emplace_back(field.name_string(), field.value());
    request_.remote_addr = remote_;

    size_t limit = server_.routing.body_limit(request_.method, request_.path);
    boost::optional<std::uint64_t> length = parser_->content_length();
    if (length && *length > limit) return Refuse(413);
    // A chunked body may grow to the limit: that much is set aside for it.
    size_t need = length ? static_cast<size_t>(*length) : chunked ? limit : 0;
    if (need > 0) {
      if (!server_.Reserve(need)) return Refuse(503);
      reserved_ = need;
    }
    parser_->body_limit(limit);
    if (beast::iequals(msg[http::field::expect], "100-continue") && !parser_->is_done()) {
      auto text = std::make_shared<std::string>("HTTP/1.1 100 Continue\r\n\r\n");
      stream_.expires_after(options().write_timeout);
      net::async_write(stream_, net::buffer(*text), [self = shared_from_this(), text](beast::error_code ec, size_t) {
        if (ec) return self->Close();
        self->ReadBody();
      });
      return;
    }
    ReadBody();
  }

  void ReadBody() {
    if (parser_->is_done()) return Hand();
    stream_.expires_after(options().body_timeout);
    http::async_read_some(stream_, buffer_, *parser_, [self = shared_from_this()](beast::error_code ec, size_t) {
      if (ec == http::error::body_limit) return self->Refuse(413);
      if (ec) return IsParseError(ec) ? self->Refuse(400) : self->Close();
      self->ReadBody();
    });
  }

  // What the client sent is no HTTP; a client that closed or went quiet
  // mid-request gets no answer.
  static bool IsParseError(const beast::error_code& ec) {
    return ec.category() == http::make_error_code(http::error::bad_method).category() &&
           ec != http::error::end_of_stream && ec != http::error::partial_message;
  }

  // The request is complete: its chain runs on a worker.
  void Hand() {
    stream_.expires_never();
    auto& msg = parser_->get();
    keep_alive_ = msg.keep_alive();
    head_only_ = request_.method == "HEAD";
    Body body;
    if (CarriesBody(request_.method) && !msg.body().empty()) {
      std::string type = request_.HeaderValue("Content-Type");
      std::string media = MediaType(type);
      if (media == "multipart/form-data") {
        if (!ParseMultipart(type, msg.body(), body)) body.error = "http: malformed request body";
      } else {
        body.raw = std::move(msg.body());
        if (media == "application/x-www-form-urlencoded") body.form = ParseQuery(body.raw);
      }
    }
    parser_.reset();
    request_.received = std::chrono::steady_clock::now();
    Answer answer = server_.routing.dispatch(request_, std::move(body));
    if (!answer.rest) {
      Release();
      // A stream's steps read stores and wait for the reader: a worker's work.
      if (!answer.stream || head_only_) return WriteAnswer(std::move(answer));
      answer.rest = [a = std::make_shared<Answer>(std::move(answer))] { return std::move(*a); };
    }
    auto self = shared_from_this();
    bool queued = server_.pool.TrySubmit([self, rest = std::move(answer.rest)] {
      Answer answer = rest();
      self->Release();
      if (answer.stream && !self->head_only_) return self->StreamAnswer(std::move(answer));
      self->WriteAnswer(std::move(answer));
    });
    if (!queued) {
      Release();
      Answer busy;
      busy.status = 503;
      busy.content_type = "application/json; charset=utf-8";
      busy.body = R"({"err":1,"data":null,"msg":"服务繁忙"})";
      WriteAnswer(std::move(busy));
    }
  }

  // Runs on the I/O thread or on the worker that made the answer: at that
  // point nothing else touches the session, so the worker writes it itself
  // (the socket is non-blocking) and starts the next read, saving a
  // hand-over to an I/O thread. Whatever does not fit the socket's buffer
  // goes on asynchronously. The session's buffer keeps its capacity from
  // one answer to the next.
  void WriteAnswer(Answer answer) {
    bool close = !keep_alive_ || server_.stopping;
    out_.clear();
    AppendHead(out_, answer, close, false, answer.body.size());
    if (!head_only_) out_ += answer.body;
    size_t done = 0;
    beast::error_code ec;
    while (done < out_.size()) {
      done += stream_.socket().write_some(net::buffer(out_.data() + done, out_.size() - done), ec);
      if (ec) break;
    }
    if (ec && ec != net::error::would_block && ec != net::error::try_again) return Close();
    if (done == out_.size()) return AfterAnswer(close);
    stream_.expires_after(options().write_timeout);
    net::async_write(stream_, net::buffer(out_.data() + done, out_.size() - done),
                     [self = shared_from_this(), close](beast::error_code ec, size_t) {
                       if (ec) return self->Close();
                       self->AfterAnswer(close);
                     });
  }

  void AfterAnswer(bool close) {
    if (close) return Linger();
    WaitForRequest();
  }

  // On the worker: the head, then one chunk per write of the step, each
  // written before the next is made.
  void StreamAnswer(Answer answer) {
    bool close = !keep_alive_ || server_.stopping;
    class WireSink : public Sink {
     public:
      explicit WireSink(Session& s) : s_(s) {}
      bool Write(std::string_view bytes) override {
        if (failed_) return false;
        if (bytes.empty()) return true;
        if (!s_.WriteAndWait(Chunk(bytes))) failed_ = lost_ = true;
        return !failed_;
      }
      void Fail() override { failed_ = true; }
      bool failed_ = false;
      bool lost_ = false;  // the reader, not the producer, failed

     private:
      Session& s_;
    } sink(*this);
    if (answer.content_type.empty()) answer.content_type = "application/octet-stream";
    // While the answer streams, a close (the write deadline's included)
    // resets the connection: a reader that stopped is cut off at once, and
    // what the kernel still holds for it is dropped, not sent at its pace.
    SetLinger(true);
    bool ok = WriteAndWait(Head(answer, close, true, 0));
    sink.lost_ = !ok;
    while (ok) {
      bool more = false;
      try {
        more = answer.stream(sink);
      } catch (const std::exception& e) {
        logs::Error("[Recovery] stream failed:", e.what());
        sink.failed_ = true;
      } catch (...) {
        logs::Error("[Recovery] stream failed: unknown exception");
        sink.failed_ = true;
      }
      if (sink.failed_) ok = false;
      if (!more) break;
    }
    answer.stream = nullptr;  // the cursor it holds goes now, not with the session
    if (ok) sink.lost_ = !(ok = WriteAndWait("0\r\n\r\n"));
    auto self = shared_from_this();
    net::post(stream_.get_executor(), [self, ok, close, lost = sink.lost_] {
      // A cut answer ends the connection without its last chunk, so the
      // client sees a broken download instead of a short file.
      if (lost) return self->Close();
      self->SetLinger(false);
      if (!ok) return self->Close();
      if (close) return self->Linger();
      self->WaitForRequest();
    });
  }

  // From a worker: writes on the session's I/O thread and waits. A write the loop never
  // runs (the server stopped) counts as failed.
  bool WriteAndWait(std::string bytes) {
    auto done = std::make_shared<std::promise<bool>>();
    std::future<bool> result = done->get_future();
    auto text = std::make_shared<std::string>(std::move(bytes));
    net::post(stream_.get_executor(), [self = shared_from_this(), done, text] {
      self->stream_.expires_after(self->options().write_timeout);
      net::async_write(self->stream_, net::buffer(*text), [done, text](beast::error_code ec, size_t) {
        done->set_value(!ec);
      });
    });
    while (result.wait_for(std::chrono::milliseconds(200)) != std::future_status::ready) {
      if (server_.stopping) return false;
    }
    try {
      return result.get();
    } catch (const std::future_error&) {
      return false;
    }
  }

  // An answer that cannot wait for a worker, after which the connection
  // closes: what is left unread of the request cannot be trusted.
  void Refuse(int status) {
    Release();
    parser_.reset();
    keep_alive_ = false;
    head_only_ = false;
    Answer a;
    a.status = status;
    if (status == 503) {
      a.content_type = "application/json; charset=utf-8";
      a.body = R"({"err":1,"data":null,"msg":"服务繁忙"})";
    }
    WriteAnswer(std::move(a));
  }

  // Ends our side and reads what the client still sends for a moment, so
  // the last answer is not lost to a reset.
  void Linger() {
    beast::error_code ec;
    stream_.socket().shutdown(Socket::shutdown_send, ec);
    stream_.expires_after(std::chrono::seconds(2));
    buffer_.consume(buffer_.size());
    stream_.async_read_some(buffer_.prepare(4096), [self = shared_from_this()](beast::error_code ec, size_t) {
      if (ec) return self->Close();
      self->Linger();
    });
  }

  void SetLinger(bool reset_on_close) {
    beast::error_code ec;
    stream_.socket().set_option(net::socket_base::linger(reset_on_close, 0), ec);
  }

  void Close() {
    beast::error_code ec;
    stream_.socket().shutdown(Socket::shutdown_both, ec);
    stream_.close();
  }

  void Release() {
    if (reserved_ > 0) server_.Unreserve(reserved_);
    reserved_ = 0;
  }

  Impl& server_;
  Stream stream_;
  beast::flat_buffer buffer_;
  std::optional<http::request_parser<http::string_body>> parser_;
  Request request_;
  std::string remote_;
  std::string out_;
  size_t reserved_ = 0;
  bool keep_alive_ = true;
  bool head_only_ = false;
};

void Server::Impl::Accept() {
  net::io_context& home = *ios[next_io++ % ios.size()];
  acceptor->async_accept(home.get_executor(), [this](beast::error_code ec, Socket socket) {
    if (ec == net::error::operation_aborted || stopping) return;
    if (ec) {
      // Out of descriptors and the like: try again shortly rather than spin.
      logs::Error("accept:", ec.message());
      accept_retry->expires_after(std::chrono::milliseconds(50));
      accept_retry->async_wait([this](beast::error_code) { Accept(); });
      return;
    }
    if (connections >= options.max_connections) {
      beast::error_code ignored;
      socket.close(ignored);
    } else {
      std::make_shared<Session>(*this, std::move(socket))->Start();
    }
    Accept();
  });
}

Server::Server(const EngineOptions& options, Routing routing)
    : impl_(std::make_unique<Impl>(options, std::move(routing))) {}

Server::~Server() { Stop(); }

Result<int> Server::Bind(const std::string& host, int port) {
  beast::error_code ec;
  tcp::resolver resolver(*impl_->ios.front());
  auto found = resolver.resolve(host, std::to_string(port), tcp::resolver::passive | tcp::resolver::numeric_service, ec);
  if (ec || found.empty()) return Result<int>::Fail(ec ? ec.message() : "no address");
  tcp::endpoint where = found.begin()->endpoint();
  tcp::acceptor& a = *impl_->acceptor;
  // SO_REUSEADDR only: a port another server holds is an error, never shared.
  if (a.open(where.protocol(), ec); ec) return Result<int>::Fail(ec.message());
  a.set_option(tcp::acceptor::reuse_address(true), ec);
  if (a.bind(where, ec); ec) return Result<int>::Fail(ec.message());
  if (a.listen(net::socket_base::max_listen_connections, ec); ec) return Result<int>::Fail(ec.message());
  return {a.local_endpoint().port(), {}};
}

void Server::Run() {
  impl_->Accept();
  for (int i = 1; i < impl_->io_threads; ++i) {
    impl_->threads.emplace_back([io = impl_->ios[i].get()] { io->run(); });
  }
  impl_->ios.front()->run();
  for (std::thread& t : impl_->threads) t.join();
  impl_->threads.clear();
  beast::error_code ec;
  impl_->acceptor->close(ec);
}

void Server::Stop() {
  if (impl_->stopping.exchange(true)) return;
  for (auto& io : impl_->ios) io->stop();
  impl_->pool.Shutdown();
}

}  // namespace korvane::router
