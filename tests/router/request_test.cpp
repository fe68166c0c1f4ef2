// What a handler reads from a request: query and body kept apart.
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "router/engine.h"
#include "support/loopback.h"
#include "router/values.h"

namespace korvane::router {
namespace {

// Writes each value as "key=value;" in the container's own order, so the expected texts also check
// order. A key with two values appears twice: "k=a;k=b;".
std::string Show(const Values& values) {
  std::string out;
  for (const auto& [key, list] : values) {
    for (const std::string& v : list) out += key + "=" + v + ";";
  }
  return out;
}

// Answers what the handler saw, one line per source.
void Inspect(Context& c) {
  std::string files;
  for (const File& f : c.Files()) files += f.field + ":" + f.filename + ":" + std::string(f.content) + ";";
  c.Text(200, "query " + Show(c.QueryValues()) + "\nform " + Show(c.PostFormValues()) + "\nfiles " + files +
                  "\neither " + c.FormValue("k") + "\nerror " + c.BodyError());
}

// Each test gets a fresh engine with its routes already registered, and builds its own server on
// it as a local, which is gone before the engine is.
class RequestTest : public ::testing::Test {
 protected:
  RequestTest() {
    engine_.ANY("/inspect", Inspect);
    // The odd spelling of the header name shows that Header ignores case.
    engine_.GET("/peer", [](Context& c) { c.Text(200, c.ClientIP() + "|" + c.Header("x-FORWARDED-for")); });
  }
  Engine engine_;
};

TEST_F(RequestTest, QueryAndUrlEncodedBodyStayApart) {
  testsupport::Loopback server(engine_);
  // Key k is in both sources, and FormValue must prefer the body. A pair is split at its first
  // "=", so "YWJj==" stays whole; "a+b%2Bc" decodes to "a b+c".
  auto res = server.client().Post("/inspect?k=from-query&only=q", "k=from-body&pad=YWJj==&sp=a+b%2Bc",
                                  "application/x-www-form-urlencoded");
  ASSERT_TRUE(res);
  EXPECT_EQ(
      res->body,
      "query k=from-query;only=q;\nform k=from-body;pad=YWJj==;sp=a b+c;\nfiles \neither from-body\nerror ");

  // Both values of k are kept and FormValue gives the first. The pair with the bad escape %zz is
  // dropped without an error, while "x=" stays with an empty value.
  auto get = server.client().Get("/inspect?k=a&k=b&broken=%zz&x=");
  ASSERT_TRUE(get);
  EXPECT_EQ(get->body, "query k=a;k=b;x=;\nform \nfiles \neither a\nerror ");
}

TEST_F(RequestTest, MultipartFieldsAndFiles) {
  testsupport::Loopback server(engine_);
  // An empty file name makes a part a form field; the others are files. Two files share one field
  // and both are kept, and the line break inside the first must survive the parsing.
  httplib::MultipartFormDataItems items = {
      {"k", "from-part", "", ""},
      {"file", "bytes\r\nmore", "a.csv", "text/csv"},
      {"file", "second", "b.txt", "text/plain"},
  };
  auto res = server.client().Post("/inspect?k=from-query", items);
  ASSERT_TRUE(res);
  EXPECT_EQ(res->body,
            "query k=from-query;\nform k=from-part;\nfiles file:a.csv:bytes\r\nmore;file:b.txt:second;\n"
            "either from-part\nerror ");

  auto broken = server.client().Post("/inspect", "--nothing-here", "multipart/form-data; boundary=xyz");
  ASSERT_TRUE(broken);
  EXPECT_NE(broken->body.find("error http: malformed request body"), std::string::npos) << broken->body;
}

TEST_F(RequestTest, BodyWithoutLengthIsEmptyNotAWait) {
  testsupport::Loopback server(engine_);
  auto start = std::chrono::steady_clock::now();
  // With neither Content-Length nor Transfer-Encoding the body is empty by the rules of HTTP, so
  // FormValue falls back to the query's k.
  std::string raw = server.Raw("POST /inspect?k=q HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
  EXPECT_NE(raw.find("either q"), std::string::npos) << raw;
}

// Refused before the handler runs: the body is never read into memory.
TEST_F(RequestTest, BodyOverTheLimitIs413) {
  EngineOptions options;
  // The body sent below is 12 bytes long, over this limit of 8.
  options.max_body_bytes = 8;
  Engine small(options);
  small.POST("/inspect", Inspect);
  testsupport::Loopback server(small);
  auto res = server.client().Post("/inspect", "k=0123456789", "application/x-www-form-urlencoded");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 413);
  // Had Inspect run, the body would begin with "query".
  EXPECT_EQ(res->body, "");
}

TEST_F(RequestTest, ClientIPIgnoresForwardingHeaders) {
  testsupport::Loopback server(engine_);
  // The address comes from the connection, yet the handler can still read the header as it was
  // sent.
  auto res = server.client().Get("/peer", {{"X-Forwarded-For", "203.0.113.9"}});
  ASSERT_TRUE(res);
  EXPECT_EQ(res->body, "127.0.0.1|203.0.113.9");
}

TEST(ValuesTest, ParseQuery) {
  struct Case {
    const char* text;
    const char* shown;
  };
  // An empty piece between two "&" is skipped, and a key without "=" gets an empty value. A piece
  // with a cut escape (%4) or a semicolon is dropped whole, and the ones after it still count.
  const Case cases[] = {
      {"", ""},
      {"a=1&&b", "a=1;b=;"},
      {"a=x=y&a=%E4%B8%AD", "a=x=y;a=中;"},
      {"bad=%4&semi=a;b&ok=1", "ok=1;"},
      {"%20k+=+v", " k = v;"},
  };
  for (const Case& tc : cases) EXPECT_EQ(Show(ParseQuery(tc.text)), tc.shown) << tc.text;
}

}  // namespace
}  // namespace korvane::router
