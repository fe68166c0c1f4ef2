// Cross-origin headers on every kind of answer, over real HTTP.
#include <gtest/gtest.h>

#include "router/engine.h"
#include "routes.h"
#include "support/loopback.h"

namespace korvane::app {
namespace {

// Drives the registered routes through a loopback server and checks the answers a client receives.
// Each test gets a fresh fixture with its own engine and server, sends its requests, and passes
// the results to a shared helper that compares them with this table. The comparison is exact, so
// the uneven spacing after commas is part of the expected values.
const std::vector<std::pair<std::string, std::string>> kCorsHeaders = {
    {"Access-Control-Allow-Origin", "*"},
    {"Access-Control-Allow-Methods", "GET,POST,OPTIONS"},
    {"Access-Control-Allow-Headers",
     "Authorization, Content-Length, X-CSRF-Token, Token,session,X_Requested_With,Accept, Origin, Host, "
     "Connection, Accept-Encoding, Accept-Language,DNT, X-CustomHeader, Keep-Alive, User-Agent, "
     "X-Requested-With, If-Modified-Since, Cache-Control, Content-Type, Pragma"},
    {"Access-Control-Expose-Headers",
     "Content-Length, Access-Control-Allow-Origin, Access-Control-Allow-Headers,Cache-Control,"
     "Content-Language,Content-Type,Expires,Last-Modified,Pragma,FooBar"},
    {"Access-Control-Max-Age", "172800"},
    {"Access-Control-Allow-Credentials", "true"},
};

class CorsTest : public ::testing::Test {
 protected:
  CorsTest() { RegisterRoutes(engine_); }
  // Declared before server_, which is built from it: members are constructed in this order and
  // destroyed in reverse, so the engine outlives the server.
  router::Engine engine_;
  testsupport::Loopback server_{engine_};

  void ExpectCors(const httplib::Result& res) {
    // A fatal assert needs a function returning void; here it stops the loop from dereferencing an
    // empty result.
    ASSERT_TRUE(res);
    for (const auto& [name, value] : kCorsHeaders) EXPECT_EQ(res->get_header_value(name), value) << name;
  }
};

TEST_F(CorsTest, OptionsIsAnsweredBeforeAnyRouteOrTokenCheck) {
  // No request carries a token, and the first path matches no route, yet all four must give an
  // empty 204.
  for (const char* path : {"/no/such/path", "/api/web/getuserinfo", "/api/web/login", "/MP_verify_Rk3VtPw7zQa5Ln2X.txt"}) {
    auto res = server_.client().Options(path);
    ExpectCors(res);
    EXPECT_EQ(res->status, 204) << path;
    EXPECT_EQ(res->body, "") << path;
  }
}

TEST_F(CorsTest, NotFoundCarriesTheHeaders) {
  auto res = server_.client().Get("/api/web/nothing");
  ExpectCors(res);
  EXPECT_EQ(res->status, 404);
  EXPECT_EQ(res->body, "404 page not found");
}

TEST_F(CorsTest, VerificationFilesAnswerTheirCodeToEveryMethod) {
  auto get = server_.client().Get("/MP_verify_Gf2PyL5kVr8NbZ3s.txt");
  ExpectCors(get);
  EXPECT_EQ(get->status, 200);
  // The body is the file name without "MP_verify_" and ".txt".
  EXPECT_EQ(get->body, "Gf2PyL5kVr8NbZ3s");
  EXPECT_EQ(get->get_header_value("Content-Type"), "text/plain; charset=utf-8");

  auto post = server_.client().Post("/MP_verify_Mt7WqE4hXj9CdR6u.txt", "", "text/plain");
  ASSERT_TRUE(post);
  EXPECT_EQ(post->body, "Mt7WqE4hXj9CdR6u");
}

}  // namespace
}  // namespace korvane::app
