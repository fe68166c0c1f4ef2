/*
 * These tests take the HTTP helpers from pure encoding functions, through requests to a fake
 * server that records what it received, to failures such as a closed port, a silent peer and an
 * untrusted certificate. The fixture's echo route returns the body and keeps the raw target, so a
 * test can check both the result handed to the caller and the bytes sent. The failure tests also
 * hold error messages to a rule: they may name the host and path, but not query values or
 * credentials.
 */
#include "utils/http.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <chrono>
#include <cstdio>
#include <future>
#include <thread>

#include "support/fake_http_server.h"

namespace korvane::utils {
namespace {

using testsupport::FakeHttpServer;
using namespace std::chrono_literals;

TEST(HttpEncoding, QueryEscapeAndFormBody) {
  EXPECT_EQ(QueryEscape("116.3,39.9"), "116.3%2C39.9");
  EXPECT_EQ(QueryEscape("a b+c&d=e%f/g"), "a+b%2Bc%26d%3De%25f%2Fg");
  EXPECT_EQ(QueryEscape("AZaz09-_.~"), "AZaz09-_.~");
  // Text outside ASCII is escaped byte by byte; this character is three bytes in UTF-8.
  EXPECT_EQ(QueryEscape("中"), "%E4%B8%AD");
  // The pairs come out ordered by key, not in the order they were given, which makes the body
  // predictable.
  EXPECT_EQ(FormEncode({{"b", "2"}, {"a", "x y"}}), "a=x+y&b=2");
  EXPECT_EQ(FormEncode({}), "");
}

TEST(HttpEncoding, Base64DecodeIsStrict) {
  // Encoding the decoded bytes must give the same text again, which shows that nothing was lost.
  // The inputs cover two, one and no padding characters.
  for (const char* text : {"", "YQ==", "YWI=", "YWJj", "+/+/", "YWJjZA=="}) {
    auto [bytes, st] = Base64Decode(text);
    ASSERT_TRUE(st.ok()) << text << ": " << st.message();
    EXPECT_EQ(Base64Encode(bytes), text);
  }
  // Unpadded, URL-safe, a blank, padding inside or too much of it.
  for (const char* text : {"YQ", "YWI", "-_-_", "YW Jj", "YQ==YQ==", "Y===", "====", "YWJj\n"})
    EXPECT_FALSE(Base64Decode(text).ok()) << text;
}

TEST(HttpEncoding, CanonicalHeaderKeys) {
  // Each hyphen starts a new part with a capital and the other letters become lower case. An empty
  // part keeps its hyphen, as in "X-My--Key".
  const std::pair<const char*, const char*> cases[] = {
      {"content-type", "Content-Type"},
      {"CONTENT-TYPE", "Content-Type"},
      {"x-my--key", "X-My--Key"},
      {"token", "Token"},
      {"", ""},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(CanonicalHeaderKey(in), want) << in;
}

class HttpHelpers : public ::testing::Test {
 protected:
  void SetUp() override {
    // The route serves GET and POST alike. The target is kept as it was sent, before decoding, so
    // that tests can compare the escapes.
    fake.On("*", "/echo", [this](const httplib::Request& req, httplib::Response& res) {
      target = req.target;
      res.set_content("got:" + req.body, "text/plain");
    });
  }
  FakeHttpServer fake;
  std::string target;
};

TEST_F(HttpHelpers, GetBuildsTheQueryOnlyWhenThereAreParameters) {
  auto [body, st] = Get(fake.Url() + "/echo", {});
  ASSERT_TRUE(st.ok()) << st.message();
  EXPECT_EQ(body, "got:");
  EXPECT_EQ(target, "/echo");

  ASSERT_TRUE(Get(fake.Url() + "/echo", {{"location", "116.3,39.9"}}).ok());
  EXPECT_EQ(target, "/echo?location=116.3%2C39.9");
  ASSERT_EQ(fake.Requests().back().method, "GET");
}

TEST_F(HttpHelpers, PostMapSendsASortedChunkedFormWithOnlyTheGivenType) {
  // A chunked body carries its own end, so no Content-Length may go with it. The helper adds no
  // Content-Type by itself; the second call below shows that the caller has to name it.
  ASSERT_TRUE(PostMap(fake.Url() + "/echo", {{"b", "2"}, {"a", "x y"}}).ok());
  auto sent = fake.Requests().back();
  EXPECT_EQ(sent.method, "POST");
  EXPECT_EQ(sent.body, "a=x+y&b=2");
  EXPECT_EQ(sent.Header("Transfer-Encoding"), "chunked");
  EXPECT_FALSE(sent.headers.contains("Content-Length"));
  EXPECT_FALSE(sent.headers.contains("Content-Type"));
  EXPECT_FALSE(sent.headers.contains("Expect"));

  auto [body, st] =
      PostMap(fake.Url() + "/echo", {{"k", "v"}}, {{"content-type", "application/x-www-form-urlencoded"}});
  ASSERT_TRUE(st.ok()) << st.message();
  EXPECT_EQ(body, "got:k=v");
  EXPECT_EQ(fake.Requests().back().Header("Content-Type"), "application/x-www-form-urlencoded");
}

TEST_F(HttpHelpers, PostSendsTheBytesWithTheirLength) {
  // The NUL byte counts towards the 20: 13 bytes stand before it and 6 after. A helper that
  // treated the body as a C string would send only 13.
  const std::string xml("<xml><a>1</a>\0</xml>", 20);
  ASSERT_TRUE(Post(fake.Url() + "/echo", xml, {{"x-trace-id", "7"}}).ok());
  auto sent = fake.Requests().back();
  EXPECT_EQ(sent.body, xml);
  EXPECT_EQ(sent.Header("Content-Length"), "20");
  EXPECT_FALSE(sent.headers.contains("Content-Type"));
  EXPECT_EQ(sent.Header("X-Trace-Id"), "7");

  // Unlike Post, PostJson sets the content type itself.
  ASSERT_TRUE(PostJson(fake.Url() + "/echo", R"({"a":1})").ok());
  EXPECT_EQ(fake.Requests().back().Header("Content-Type"), "application/json");
  EXPECT_EQ(fake.Requests().back().body, R"({"a":1})");
}

TEST_F(HttpHelpers, EveryStatusButTwoHundredIsAnErrorWithItsStatusLine) {
  // Even 204 is an error here. The 302 row shows that redirects are not followed: going on to
  // /echo would have ended in a 200.
  const std::pair<int, const char*> cases[] = {
      {204, "204 No Content"},
      {302, "302 Found"},
      {404, "404 Not Found"},
      {500, "500 Internal Server Error"},
  };
  for (const auto& [code, line] : cases) {
    fake.On("GET", "/status", [code = code](const httplib::Request&, httplib::Response& res) {
      res.status = code;
      if (code == 302) res.set_header("Location", "/echo");
      if (code != 204) res.set_content("secret-ish body", "text/plain");
    });
    auto [body, st] = Get(fake.Url() + "/status", {{"secret", "s3"}});
    EXPECT_FALSE(st.ok()) << code;
    EXPECT_EQ(st.message(), line);
    EXPECT_EQ(body, "");
  }
  // An empty body also comes with success, so a caller must look at the status to recognise a
  // failure.
  fake.On("GET", "/empty", [](const httplib::Request&, httplib::Response& res) { res.status = 200; });
  auto [body, st] = Get(fake.Url() + "/empty", {});
  EXPECT_TRUE(st.ok()) << st.message();
  EXPECT_EQ(body, "");
}

TEST_F(HttpHelpers, ASilentPeerEndsAtTheTimeOut) {
  // The peer answers only when the test is over, or after 20 s: a client
  // that waited for it would stand out from the time-out of 200 ms.
  std::promise<void> over;
  // The handler gets its own copy of the shared future, so it does not refer to a local variable
  // of the test.
  std::shared_future<void> ended = over.get_future().share();
  fake.On("GET", "/slow", [ended](const httplib::Request&, httplib::Response& res) {
    ended.wait_for(20s);
    res.set_content("late", "text/plain");
  });
  HttpTimeouts quick{1000ms, 200ms};
  auto started = std::chrono::steady_clock::now();
  auto [body, st] = Get(fake.Url() + "/slow", {{"appid", "a"}, {"secret", "topsecret"}}, {}, false, &quick);
  // The client has returned by now, so the handler is let go and need not sit out its 20 s.
  over.set_value();
  // The limit lies well above the 200 ms time-out, to allow for a slow machine, and well below the
  // 20 s of a client that waits for the answer.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 2s);
  ASSERT_FALSE(st.ok());
  EXPECT_NE(st.message().find("/slow"), std::string::npos) << st.message();
  EXPECT_EQ(st.message().find("topsecret"), std::string::npos) << st.message();
  EXPECT_EQ(st.message().find("secret="), std::string::npos) << st.message();
}

TEST(HttpErrors, TransportAndParseErrorsCarryNoQueryOrUser) {
  int closed_port = 0;
  {
    // The server lives only for this block. Its port was really in use a moment ago, and
    // connecting to it afterwards should fail.
    FakeHttpServer gone;
    closed_port = gone.Port();
  }
  const std::string closed = "http://user:pw@127.0.0.1:" + std::to_string(closed_port) + "/v3/ip";
  // The three fail at different points: connecting, a blank in the host, and a missing scheme. The
  // last two carry the key in the URL text as well as in the parameters, so both ways into a
  // message are covered.
  const std::string urls[] = {closed, "http://exa mple.com/x?key=k3y", "nonsense?key=k3y"};
  for (const auto& url : urls) {
    auto [body, st] = Get(url, {{"key", "k3y"}});
    ASSERT_FALSE(st.ok()) << url;
    EXPECT_EQ(st.message().find("k3y"), std::string::npos) << st.message();
    EXPECT_EQ(st.message().find("pw"), std::string::npos) << st.message();
  }
  // The address and path must still be there for diagnosis, with the user part cut out from
  // between the scheme and the host.
  EXPECT_NE(Get(closed, {}).status.message().find("127.0.0.1:" + std::to_string(closed_port) + "/v3/ip"),
            std::string::npos);
}

// A self-signed certificate for 127.0.0.1: a client that verifies must
// refuse it.
void WriteSelfSigned(const std::string& cert_path, const std::string& key_path) {
  EVP_PKEY* key = EVP_EC_gen("P-256");
  X509* cert = X509_new();
  ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
  X509_gmtime_adj(X509_getm_notBefore(cert), 0);
  // Valid for an hour from now, so that expiry is not what makes the client refuse it.
  X509_gmtime_adj(X509_getm_notAfter(cert), 3600);
  X509_set_pubkey(cert, key);
  // This pointer belongs to the certificate: entries added through it change the certificate
  // directly, and it must not be freed separately.
  X509_NAME* name = X509_get_subject_name(cert);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("127.0.0.1"),
                             -1, -1, 0);
  // Issuer and subject are the same name and the certificate is signed with its own key, which
  // makes it self-signed.
  X509_set_issuer_name(cert, name);
  X509_sign(cert, key, EVP_sha256());
  FILE* f = std::fopen(cert_path.c_str(), "w");
  PEM_write_X509(f, cert);
  std::fclose(f);
  f = std::fopen(key_path.c_str(), "w");
  PEM_write_PrivateKey(f, key, nullptr, nullptr, 0, nullptr, nullptr);
  std::fclose(f);
  // The certificate holds its own reference to the key, so both are released here.
  X509_free(cert);
  EVP_PKEY_free(key);
}

TEST(HttpErrors, AnUntrustedCertificateIsRefused) {
  const std::string dir = ::testing::TempDir();
  WriteSelfSigned(dir + "/http_cert.pem", dir + "/http_key.pem");
  httplib::SSLServer server((dir + "/http_cert.pem").c_str(), (dir + "/http_key.pem").c_str());
  // Without a usable certificate and key the request would fail for another reason, and the test
  // would prove nothing.
  ASSERT_TRUE(server.is_valid());
  bool reached = false;
  server.Get("/", [&](const httplib::Request&, httplib::Response& res) {
    reached = true;
    res.set_content("ok", "text/plain");
  });
  // Binding comes before the thread starts, so the port is known here without waiting for it.
  int port = server.bind_to_any_port("127.0.0.1");
  std::thread serving([&] { server.listen_after_bind(); });
  while (!server.is_running()) std::this_thread::sleep_for(2ms);
  auto [body, st] = Get("https://127.0.0.1:" + std::to_string(port) + "/", {}, {}, true);
  server.stop();
  // The join comes before the checks: it makes reading `reached` free of a race with the handler,
  // and destroying a thread that is still joinable would end the process.
  serving.join();
  EXPECT_FALSE(st.ok());
  // The refusal has to come during the handshake, before the request reaches the handler.
  EXPECT_FALSE(reached);
}

}  // namespace
}  // namespace korvane::utils
