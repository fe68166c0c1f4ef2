#include "router/serve.h"

#include <httplib.h>

#include <exception>

#include "logs/logs.h"

namespace korvane::router {

namespace {

bool CarriesBody(const std::string& method) {
  return method == "POST" || method == "PUT" || method == "PATCH" || method == "DELETE";
}

bool IsUrlEncoded(const httplib::Request& req) {
  std::string type = req.get_header_value("Content-Type");
  type = type.substr(0, type.find(';'));
  while (!type.empty() && type.back() == ' ') type.pop_back();
  for (char& ch : type) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  return type == "application/x-www-form-urlencoded";
}

// The library merges query and form fields into one map and gives multipart
// fields and files together; handlers need the query and the body apart, so
// the body is read here, through the library's content reader.
Body ReadBody(const httplib::Request& req, httplib::Response& res, const httplib::ContentReader& reader) {
  Body body;
  // Without a length or chunked encoding a request has no body; asking the
  // library to read one would wait for the read timeout.
  if (!req.has_header("Content-Length") && !req.has_header("Transfer-Encoding")) return body;
  bool ok = false;
  if (req.is_multipart_form_data()) {
    std::vector<httplib::MultipartFormData> parts;
    ok = reader(
        [&](const httplib::MultipartFormData& part) {
          parts.push_back(part);
          return true;
        },
        [&](const char* data, size_t n) {
          parts.back().content.append(data, n);
          return true;
        });
    for (auto& part : parts) {
      if (part.filename.empty()) {
        body.form[part.name].push_back(std::move(part.content));
      } else {
        body.files.push_back(File{part.name, part.filename, part.content_type, std::move(part.content)});
      }
    }
  } else {
    ok = reader([&](const char* data, size_t n) {
      body.raw.append(data, n);
      return true;
    });
    if (ok && IsUrlEncoded(req)) body.form = ParseQuery(body.raw);
  }
  if (!ok) body.error = res.status == 413 ? "http: request body too large" : "http: malformed request body";
  res.status = -1;
  return body;
}

class ChunkSink : public Sink {
 public:
  explicit ChunkSink(httplib::DataSink& sink) : sink_(sink) {}
  bool Write(std::string_view bytes) override {
    if (failed_) return false;
    if (bytes.empty()) return true;
    if (!sink_.write(bytes.data(), bytes.size())) failed_ = true;
    return !failed_;
  }
  void Fail() override { failed_ = true; }
  bool failed() const { return failed_; }

 private:
  httplib::DataSink& sink_;
  bool failed_ = false;
};

// Runs one step of a streamed answer. The library calls this outside its own
// exception guard, so a throwing step is contained here: the answer is cut
// off and the connection closed.
bool StreamOnce(StreamStep& step, httplib::DataSink& sink) {
  ChunkSink out(sink);
  bool more = false;
  try {
    more = step(out);
  } catch (const std::exception& e) {
    logs::Error("[Recovery] stream failed:", e.what());
    return false;
  } catch (...) {
    logs::Error("[Recovery] stream failed: unknown exception");
    return false;
  }
  if (out.failed()) return false;
  if (!more) sink.done();
  return true;
}

// Handlers answer whole bodies; left alone, the library would cut a body to
// a Range header of the request while the status stays 200. The request
// object is the library's own non-const one, handed to us as const.
void IgnoreRanges(const httplib::Request& req) { const_cast<httplib::Request&>(req).ranges.clear(); }

}  // namespace

void WidenBacklog(int listening_socket) {
  if (listening_socket >= 0) ::listen(listening_socket, SOMAXCONN);
}

void ConfigureServer(httplib::Server& server, const EngineOptions& options, Dispatcher dispatch) {
  int workers = options.workers;
  server.new_task_queue = [workers] { return new httplib::ThreadPool(static_cast<size_t>(workers)); };
  server.set_payload_max_length(options.max_body_bytes);
  server.set_read_timeout(options.read_timeout_seconds);
  server.set_write_timeout(options.write_timeout_seconds);
  server.set_keep_alive_timeout(options.keep_alive_seconds);
  server.set_keep_alive_max_count(options.keep_alive_requests);
  // Headers and body leave in separate writes; without this, Nagle's
  // algorithm and delayed ACKs stall small keep-alive answers.
  server.set_tcp_nodelay(true);

  // Methods without a body (GET, HEAD, OPTIONS, and CONNECT and TRACE, which
  // the library parses but never routes) are served before the library's
  // own routing, which would answer HEAD with GET routes and 400 others.
  server.set_pre_routing_handler([dispatch](const httplib::Request& req, httplib::Response& res) {
    if (CarriesBody(req.method)) return httplib::Server::HandlerResponse::Unhandled;
    IgnoreRanges(req);
    dispatch(req, res, Body{});
    return httplib::Server::HandlerResponse::Handled;
  });
  auto with_body = [dispatch](const httplib::Request& req, httplib::Response& res,
                              const httplib::ContentReader& reader) {
    IgnoreRanges(req);
    dispatch(req, res, ReadBody(req, res, reader));
  };
  // "[\s\S]*" rather than ".*": a decoded path may hold a newline.
  const std::string all = R"([\s\S]*)";
  server.Post(all, with_body);
  server.Put(all, with_body);
  server.Patch(all, with_body);
  server.Delete(all, with_body);

  // Last line of defence: the library's own answer would carry the exception
  // text in a header.
  server.set_exception_handler([](const httplib::Request&, httplib::Response& res, std::exception_ptr) {
    res.status = 500;
    res.body.clear();
  });
}

void WriteAnswer(Context& c, httplib::Response& res) {
  res.status = c.StatusCode();
  for (const auto& [name, value] : c.AnswerHeaders()) res.set_header(name, value);
  const std::string& type = c.AnswerContentType();
  if (c.AnswerStream()) {
    res.set_chunked_content_provider(
        type.empty() ? "application/octet-stream" : type,
        [step = std::move(c.AnswerStream())](size_t, httplib::DataSink& sink) mutable {
          return StreamOnce(step, sink);
        });
    return;
  }
  if (!type.empty()) res.set_header("Content-Type", type);
  res.body = std::move(c.AnswerBody());
}

}  // namespace korvane::router
