#pragma once
// A request built in memory, for code that reads a Context without a server.
#include <memory>
#include <string>

#include "router/context.h"

namespace korvane::testsupport {

struct FakeRequest {
  FakeRequest(std::string method, std::string content_type, router::Body body = {},
              router::Values query = {}) {
    request.method = std::move(method);
    request.path = "/test";
    request.target = "/test";
    if (!content_type.empty()) request.headers.emplace_back("Content-Type", content_type);
    context = std::make_unique<router::Context>(request, std::move(body), std::move(query),
                                                std::map<std::string, std::string>{});
  }
  router::Context& c() { return *context; }

  router::Request request;
  std::unique_ptr<router::Context> context;
};

}  // namespace korvane::testsupport
