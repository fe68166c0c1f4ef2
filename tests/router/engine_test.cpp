/*
 * Checks an Engine from the client's side, over real loopback connections. A test registers
 * middleware and routes first, then puts the engine behind a Loopback server and sends its
 * requests; the address test starts and stops its engine itself. Requests go through the HTTP
 * client where a parsed answer is enough, and as raw text where the exact bytes matter, as with
 * redirects and cut streams. Counters and promises that handlers capture by reference are declared
 * before the server, so they outlive it. The log tests capture descriptor 1 around a request and
 * search the text.
 */
#include "router/engine.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <future>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "logs/logs.h"
#include "support/loopback.h"
#include "support/wait.h"
#include "utils/bulkhead.h"
#include "utils/fd_capture.h"
#include "utils/task_scope.h"

namespace korvane::router {
namespace {

// Stands in for the CORS middleware: marks every answer and answers OPTIONS.
void Marker(Context& c) {
  // Set before the chain goes on, so it is also on answers that no route made; the 404, redirect
  // and 500 tests look for it to prove that global middleware ran.
  c.SetHeader("X-Global", "yes");
  if (c.Method() == "OPTIONS") return c.AbortWithStatus(204);
  c.Next();
}

void EchoMethod(Context& c) {
  // The method goes into a header as well as the body because a HEAD answer has no body to show
  // it.
  c.SetHeader("X-Method", c.Method());
  c.Text(200, "method " + c.Method());
}

TEST(EngineTest, UnmatchedPathOrMethodIs404AfterGlobalMiddleware) {
  Engine engine;
  engine.Use(Marker);
  engine.POST("/only-post", EchoMethod);
  testsupport::Loopback server(engine);

  // A GET on a path registered for POST alone is a 404, not a 405, and its upper-case spelling is
  // not redirected to it.
  for (const char* path : {"/nope", "/only-post", "/ONLY-POST"}) {
    auto res = server.client().Get(path);
    ASSERT_TRUE(res) << path;
    EXPECT_EQ(res->status, 404) << path;
    EXPECT_EQ(res->body, "404 page not found");
    EXPECT_EQ(res->get_header_value("Content-Type"), "text/plain; charset=utf-8");
    EXPECT_EQ(res->get_header_value("X-Global"), "yes");
  }
  auto options = server.client().Options("/no/such/path");
  ASSERT_TRUE(options);
  EXPECT_EQ(options->status, 204);
  EXPECT_EQ(options->body, "");
  EXPECT_EQ(options->get_header_value("X-Global"), "yes");
}

// The first line and the named header of a raw answer.
std::string StatusAndHeader(const std::string& raw, const std::string& name) {
  std::string status = raw.substr(0, raw.find("\r\n"));
  // The leading line break ties the name to the start of a header line, so the tail of a longer
  // header name does not match. The search is case-sensitive.
  size_t at = raw.find("\r\n" + name + ": ");
  if (at == std::string::npos) return status;
  // Four is the line break before the name plus the colon and space after it, so `at` lands on the
  // value's first character.
  at += name.size() + 4;
  return status + " | " + raw.substr(at, raw.find("\r\n", at) - at);
}

TEST(EngineTest, TrailingSlashRedirectsKeepTheQuery) {
  Engine engine;
  engine.Use(Marker);
  engine.ANY("/plain", EchoMethod);
  engine.ANY("/slashed/", EchoMethod);
  testsupport::Loopback server(engine);

  struct Case {
    std::string request_line, answer;
  };
  // GET is redirected with 301, the other methods with 307, which obliges the client to repeat the
  // same method and body. The query is copied undecoded: %2F stays %2F. Only one slash is added or
  // dropped, so "/plain//" is a 404, and its expected text has no " | " part because there is no
  // Location.
  const std::vector<Case> cases = {
      {"GET /plain/", "HTTP/1.1 301 Moved Permanently | /plain"},
      {"POST /plain/", "HTTP/1.1 307 Temporary Redirect | /plain"},
      {"DELETE /plain/?a=1&b=%2F", "HTTP/1.1 307 Temporary Redirect | /plain?a=1&b=%2F"},
      {"GET /slashed?x=y", "HTTP/1.1 301 Moved Permanently | /slashed/?x=y"},
      {"PUT /slashed", "HTTP/1.1 307 Temporary Redirect | /slashed/"},
      {"GET /plain//", "HTTP/1.1 404 Not Found"},
  };
  for (const Case& tc : cases) {
    std::string raw = server.Raw(tc.request_line + " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
    EXPECT_EQ(StatusAndHeader(raw, "Location"), tc.answer) << tc.request_line;
    EXPECT_NE(raw.find("X-Global: yes"), std::string::npos) << tc.request_line;
  }
}

TEST(EngineTest, AnyAnswersEveryMethod) {
  Engine engine;
  engine.ANY("/any", EchoMethod);
  testsupport::Loopback server(engine);

  for (const char* method : {"GET", "POST", "PUT", "PATCH", "DELETE", "OPTIONS", "TRACE"}) {
    httplib::Request req;
    req.method = method;
    req.path = "/any";
    auto res = server.client().send(req);
    ASSERT_TRUE(res) << method;
    EXPECT_EQ(res->status, 200) << method;
    EXPECT_EQ(res->body, std::string("method ") + method);
  }
  // HEAD reaches the HEAD route, sends no body, and leaves the connection
  // clean for the next request on it.
  auto head = server.client().Head("/any");
  ASSERT_TRUE(head);
  EXPECT_EQ(head->status, 200);
  EXPECT_EQ(head->get_header_value("X-Method"), "HEAD");
  EXPECT_EQ(head->body, "");
  auto after = server.client().Get("/any");
  ASSERT_TRUE(after);
  EXPECT_EQ(after->body, "method GET");

  std::string raw = server.Raw("HEAD /any HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  // The search is case-sensitive, so the X-Method header does not match; a hit would be the body
  // text that HEAD must leave out.
  EXPECT_EQ(raw.find("method"), std::string::npos) << raw;
  // The client library reads no body after CONNECT, so that one goes raw.
  raw = server.Raw("CONNECT /any HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  EXPECT_NE(raw.find("\r\n\r\nmethod CONNECT"), std::string::npos) << raw;
}

TEST(EngineTest, ThrowingHandlerAnswers500AndTheServerGoesOn) {
  Engine engine;
  engine.Use(Marker);
  engine.GET("/boom", [](Context& c) {
    // Written before the throw to show that the 500 drops an answer already begun: the body
    // expected below is empty.
    c.Text(200, "half written");
    throw std::runtime_error("secret detail");
  });
  // An int is not a std::exception, so a handler for that type alone would let this one through.
  engine.GET("/odd", [](Context&) { throw 42; });
  engine.GET("/fine", EchoMethod);
  testsupport::Loopback server(engine);

  for (const char* path : {"/boom", "/odd"}) {
    auto res = server.client().Get(path);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 500);
    EXPECT_EQ(res->body, "");
    EXPECT_EQ(res->get_header_value("X-Global"), "yes");
    // cpp-httplib can pass an exception's text to the client under this header; it must be absent
    // so that "secret detail" does not go out that way.
    EXPECT_FALSE(res->has_header("EXCEPTION_WHAT"));
  }
  auto next = server.client().Get("/fine");
  ASSERT_TRUE(next);
  EXPECT_EQ(next->body, "method GET");
}

// What a handler keeps for its request (a pooled connection) is given back
// once the handler is done, before the client has its answer, also when the
// handler throws.
TEST(EngineTest, WhatAHandlerKeepsForItsRequestIsGivenBackBeforeTheAnswer) {
  std::atomic<int> kept{0};
  // Counts up now and registers the count down for the end of the task. The result tells whether a
  // TaskScope was there at all: without one the count would stay 0 and the check after the request
  // would pass for nothing, hence the "kept" body.
  auto keep = [&kept] {
    utils::TaskScope* task = utils::TaskScope::Current();
    if (!task) return false;
    ++kept;
    task->AtEnd([&kept] { --kept; });
    return true;
  };
  Engine engine;
  engine.GET("/keeps", [&](Context& c) { c.Text(200, keep() ? "kept" : "no task"); });
  engine.GET("/throws", [&](Context&) {
    keep();
    throw std::runtime_error("boom");
  });
  testsupport::Loopback server(engine);
  for (auto [path, status] : {std::pair{"/keeps", 200}, std::pair{"/throws", 500}}) {
    auto res = server.client().Get(path);
    ASSERT_TRUE(res) << path;
    EXPECT_EQ(res->status, status) << path;
    if (status == 200) {
      EXPECT_EQ(res->body, "kept");
    }
    // Read as soon as the client has its answer, with no wait, so the count down has to run before
    // the answer is sent.
    EXPECT_EQ(kept.load(), 0) << path;
  }
}

TEST(EngineTest, MiddlewareRunsInOrderAndStopsTheChain) {
  Engine engine;
  // Builds a middleware that adds "name>" on the way in and "<name" on the way out. With global,
  // group and route around the handler the trail grows to "global>group>route>handler" and then
  // unwinds in reverse.
  auto step = [](std::string name) {
    return [name](Context& c) {
      c.Set("trail", c.Get("trail") + name + ">");
      c.Next();
      c.Set("trail", c.Get("trail") + "<" + name);
      // Each step overwrites the header on its way out, so the outermost one, global, writes last
      // and leaves the full trail.
      c.SetHeader("X-Trail", c.Get("trail"));
    };
  };
  engine.Use(step("global"));
  auto group = engine.Group("/g", step("group"));
  group.GET("/chain", step("route"), [](Context& c) { c.Set("trail", c.Get("trail") + "handler"); });
  group.GET(
      "/abort", [](Context& c) { c.AbortWithStatus(401); }, [](Context& c) { c.Text(200, "ran"); });
  // A handler that returns without calling Next ends the chain just as an abort does; the second
  // handler's "ran" must not appear.
  group.GET(
      "/silent", [](Context&) {}, [](Context& c) { c.Text(200, "ran"); });
  group.GET(
      "/abort-then-next",
      [](Context& c) {
        // Next after Abort must do nothing, so the order of these two calls is the point of the
        // case.
        c.Abort();
        c.Next();
      },
      [](Context& c) { c.Text(200, "ran"); });
  testsupport::Loopback server(engine);

  auto chain = server.client().Get("/g/chain");
  ASSERT_TRUE(chain);
  EXPECT_EQ(chain->get_header_value("X-Trail"), "global>group>route>handler<route<group<global");

  auto aborted = server.client().Get("/g/abort");
  ASSERT_TRUE(aborted);
  EXPECT_EQ(aborted->status, 401);
  EXPECT_EQ(aborted->body, "");
  for (const char* path : {"/g/silent", "/g/abort-then-next"}) {
    auto res = server.client().Get(path);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->body, "") << path;
  }
}

TEST(EngineTest, GroupsJoinPrefixesAndListRoutes) {
  Engine engine;
  // The prefix ends in a slash and the paths below begin with one; the joined route must hold a
  // single slash, as in "/api/web/login".
  auto web = engine.Group("/api/web/");
  web.POST("/login", EchoMethod);
  web.Group("/service").POST("/opCard", EchoMethod);
  web.GET("/refresh/:token", [](Context& c) { c.Text(200, "token=" + c.Param("token")); });
  engine.ANY("/tools/roomcard", EchoMethod);
  // The same method and path twice is refused at registration, and the refused route must not show
  // up in the list below.
  EXPECT_THROW(web.POST("/login", EchoMethod), std::logic_error);

  std::vector<RouteInfo> want = {
      {"POST", "/api/web/login"}, {"POST", "/api/web/service/opCard"}, {"GET", "/api/web/refresh/:token"}};
  // The lists are compared in order, so this is also the order in which ANY adds its nine routes,
  // after those registered earlier.
  for (const char* m : {"GET", "POST", "PUT", "PATCH", "HEAD", "OPTIONS", "DELETE", "CONNECT", "TRACE"}) {
    want.push_back({m, "/tools/roomcard"});
  }
  EXPECT_EQ(engine.Routes(), want);

  testsupport::Loopback server(engine);
  auto login = server.client().Post("/api/web/login");
  ASSERT_TRUE(login);
  EXPECT_EQ(login->body, "method POST");
  auto op = server.client().Post("/api/web/service/opCard");
  ASSERT_TRUE(op);
  EXPECT_EQ(op->status, 200);
  auto refresh = server.client().Get("/api/web/refresh/abc.def");
  ASSERT_TRUE(refresh);
  EXPECT_EQ(refresh->body, "token=abc.def");
  // A parameter needs at least one character, so the bare prefix does not match and is a 404.
  auto empty = server.client().Get("/api/web/refresh/");
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->status, 404);
}

// A path parameter may be a token: the request log names the route's
// pattern, never the value.
TEST(EngineTest, RequestLogNeverShowsPathParameters) {
  Engine engine;
  engine.GET("/api/web/refresh/:token", [](Context& c) { c.Text(200, "ok"); });
  testsupport::Loopback server(engine);
  testsupport::FdCapture out(1);
  auto res = server.client().Get("/api/web/refresh/secret.token.value");
  ASSERT_TRUE(res);
  std::string log = out.Stop();
  EXPECT_NE(log.find("GET /api/web/refresh/:token"), std::string::npos) << log;
  EXPECT_EQ(log.find("secret.token.value"), std::string::npos) << log;
}

// The request log is the access log: on standard output whatever the level
// and also when other lines go to the daily file.
TEST(EngineTest, RequestLogGoesToStandardOutputAtEveryLevel) {
  Engine engine;
  engine.GET("/ping", EchoMethod);
  testsupport::Loopback server(engine);
  std::string dir = ::testing::TempDir() + "/korvane-request-log";
  for (bool savefile : {false, true}) {
    // With the level at kErr an [INF] line would normally be held back, and with savefile true it
    // would go to the file; the request line must reach descriptor 1 in both rounds.
    logs::Init(dir, "k.log", logs::kErr, savefile);
    testsupport::FdCapture out(1);
    ASSERT_TRUE(server.client().Get("/ping"));
    std::string log = out.Stop();
    EXPECT_NE(log.find("[INF] korvane::router::"), std::string::npos) << log;
    EXPECT_NE(log.find("[HTTP] 200 | "), std::string::npos) << log;
    EXPECT_NE(log.find(" | 127.0.0.1 | GET /ping"), std::string::npos) << log;
  }
  // The logger's settings are shared by the process, so they are put back; the last test here
  // counts an Info line on standard output.
  logs::Init("", "", logs::kInf, false);
}

// Many clients opening connections at once must not meet a full accept
// queue (dropped SYNs cost each of them a one-second retry).
TEST(EngineTest, ListenBacklogIsWide) {
  Engine engine;
  engine.GET("/ping", EchoMethod);
  testsupport::Loopback server(engine);
  // The options leave out the header line and keep listening TCP sockets with numeric ports, so
  // the first line read is this server's socket.
  std::string command = "ss -Hltn 'sport = :" + std::to_string(server.port()) + "'";
  FILE* pipe = popen(command.c_str(), "r");
  ASSERT_NE(pipe, nullptr);
  char line[512] = {};
  ASSERT_NE(fgets(line, sizeof line, pipe), nullptr);
  pclose(pipe);
  // "LISTEN 0 4096 127.0.0.1:port ...": the third column is the backlog.
  std::istringstream fields(line);
  std::string state, queued;
  int backlog = 0;
  fields >> state >> queued >> backlog;
  // Linux caps a backlog at net.core.somaxconn, so the check asks for a floor and not for an exact
  // number. If the line could not be parsed, backlog is 0 and this fails.
  EXPECT_GE(backlog, 128) << line;
}

TEST(EngineTest, ListenAddresses) {
  Engine engine;
  engine.GET("/ping", EchoMethod);
  // Port 0 lets the system choose a free port; Start returns the real one, and the client and the
  // second engine below both need it.
  auto [port, st] = engine.Start(":0");
  ASSERT_TRUE(st.ok()) << st.message();
  httplib::Client client("127.0.0.1", port);
  auto res = client.Get("/ping");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->body, "method GET");

  Engine second;
  Status busy = second.Run("127.0.0.1:" + std::to_string(port));
  EXPECT_FALSE(busy.ok());
  EXPECT_NE(busy.message().find("listen tcp"), std::string::npos);
  // In turn: no colon, a port that is not a number, a port above 65535, and a name under .invalid,
  // which is reserved never to resolve.
  for (const char* bad : {"8080", "host:port", ":99999", "no.such.host.invalid:80"}) {
    Engine other;
    EXPECT_FALSE(other.Run(bad).ok()) << bad;
  }
  engine.Stop();
}

TEST(EngineTest, StreamSendsChunksAsProduced) {
  Engine engine;
  engine.GET("/rows", [](Context& c) {
    // The callback is called again for as long as it returns true, and n lives in the closure
    // between calls. Calls 1 and 2 write a row and return true; call 3 writes row3 and returns
    // false, which ends the body normally.
    c.Stream("text/csv; charset=utf-8", [n = 0](Sink& out) mutable {
      out.Write("row" + std::to_string(++n) + "\r\n");
      return n < 3;
    });
  });
  engine.GET("/broken", [](Context& c) {
    c.Stream("text/csv", [n = 0](Sink& out) mutable {
      if (++n == 2) throw std::runtime_error("cursor failed");
      out.Write("first\r\n");
      return true;
    });
  });
  engine.GET("/failed", [](Context& c) {
    c.Stream("text/csv", [](Sink& out) {
      out.Write("partial\r\n");
      // Returning true would ask for another call, but Fail must win and cut the answer.
      out.Fail();
      return true;
    });
  });
  testsupport::Loopback server(engine);

  auto rows = server.client().Get("/rows");
  ASSERT_TRUE(rows);
  EXPECT_EQ(rows->get_header_value("Transfer-Encoding"), "chunked");
  EXPECT_EQ(rows->get_header_value("Content-Type"), "text/csv; charset=utf-8");
  EXPECT_EQ(rows->body, "row1\r\nrow2\r\nrow3\r\n");

  // The headers are already sent when these two fail, so the status can no longer become a 500.
  // The missing zero-length chunk is what tells the client that the body is incomplete.
  for (const char* path : {"/broken", "/failed"}) {
    std::string raw = server.Raw(std::string("GET ") + path + " HTTP/1.1\r\nHost: x\r\n\r\n");
    EXPECT_NE(raw.find("chunked"), std::string::npos) << path;
    EXPECT_EQ(raw.find("\r\n0\r\n\r\n"), std::string::npos) << path << ": a cut answer has no last chunk";
  }
  auto after = server.client().Get("/rows");
  ASSERT_TRUE(after);
  EXPECT_EQ(after->status, 200);
}

// Near the thread bound a request put aside at its store call runs again
// from where its chain went to a worker once its place is there: what it
// logged before the call, and its request log, are written once, by the run
// that is answered. Before, every run wrote the lines it made before the
// call again.
TEST(EngineTest, ARequestPutAsideLogsEachLineOnce) {
  EngineOptions options;
  options.workers = 2;
  options.max_threads = 2;  // one place among the seated
  Engine engine(options);
  utils::Bulkhead store;
  store.SeatsChangeNothing();
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<int> holding{0}, runs{0};
  // Holds the store's seat until the probe releases it, so the page's Take finds none free on its
  // first run.
  engine.GET("/hold", [&](Context& c) {
    utils::Bulkhead::Seat seat = store.Take();
    ++holding;
    released.wait();
    c.Text(200, "held");
  });
  engine.GET("/page", [&](Context& c) {
    // Counted before Take, so the run that is put aside counts too: one for it and one for the run
    // that is answered make the 2 expected below.
    ++runs;
    logs::Info("page asked by ", c.Query("who"));
    utils::Bulkhead::Seat seat = store.Take();
    c.Text(200, seat ? "page" : "refused");
  });
  // It runs on the second worker only once the page's run has left it.
  engine.GET("/probe", [&](Context& c) {
    // A promise can be set only once, so this route must be asked a single time.
    release.set_value();
    c.Text(200, "probe");
  });
  testsupport::Loopback server(engine);
  const auto ask = [&](const char* path) {
    // The async policy starts a thread at once; a deferred call would not be sent until get(), and
    // the three requests have to be open together.
    return std::async(std::launch::async, [&server, path] {
      httplib::Client client("127.0.0.1", server.port());
      return client.Get(path);
    });
  };
  auto held = ask("/hold");
  // The hold must have its seat before the page is asked, or the page could take it and never be
  // put aside.
  ASSERT_TRUE(testsupport::WaitUntil([&] { return holding == 1; }));
  testsupport::FdCapture out(1);
  auto page = ask("/page?who=ann");
  // An expectation and not an assertion: leaving here would skip the probe, and the pending
  // futures would then wait in their destructors for a hold that nobody releases.
  EXPECT_TRUE(testsupport::WaitUntil([&] { return runs == 1; }));
  auto probe = ask("/probe");
  auto answer = page.get();
  const std::string log = out.Stop();
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->body, "page");
  EXPECT_TRUE(held.get());
  EXPECT_TRUE(probe.get());
  EXPECT_EQ(runs, 2);
  const auto count = [&](const std::string& text) {
    size_t n = 0;
    for (size_t at = log.find(text); at != std::string::npos; at = log.find(text, at + 1)) ++n;
    return n;
  };
  EXPECT_EQ(count("page asked by ann"), 1u) << log;
  EXPECT_EQ(count("GET /page"), 1u) << log;
}

}  // namespace
}  // namespace korvane::router
