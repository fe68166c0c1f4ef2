#include "routes.h"

#include "cors.h"
#include "jwtauth/auth.h"
#include "jwtauth/login.h"
#include "root_routes.h"

namespace korvane::app {
namespace {

using G = Guard;

std::vector<Route> BuildTable() {
  return {
      // ---- root
      {"ANY", "/MP_verify_Rk3VtPw7zQa5Ln2X.txt", G::kOpen, MpVerify("Rk3VtPw7zQa5Ln2X")},
      {"ANY", "/MP_verify_Bn6xJc9HsD4qTm8W.txt", G::kOpen, MpVerify("Bn6xJc9HsD4qTm8W")},
      {"ANY", "/MP_verify_Gf2PyL5kVr8NbZ3s.txt", G::kOpen, MpVerify("Gf2PyL5kVr8NbZ3s")},
      {"ANY", "/MP_verify_Mt7WqE4hXj9CdR6u.txt", G::kOpen, MpVerify("Mt7WqE4hXj9CdR6u")},

      // ---- back office: open
      {"ANY", "/api/web/login", G::kOpen, jwtauth::LoginWeb},
      {"GET", "/api/web/refresh/:token", G::kOpen, jwtauth::Refresh},
      {"ANY", "/tools/roomcard", G::kOpen, RoomCard},
  };
}

router::Handler Middleware(Guard guard) {
  switch (guard) {
    case Guard::kAdminLogger:
      return jwtauth::AdminLogger;
    case Guard::kAuthUser:
      return jwtauth::AuthUser;
    case Guard::kOpen:
      break;
  }
  return nullptr;
}

}  // namespace

const std::vector<Route>& RouteTable() {
  static const std::vector<Route> table = BuildTable();
  return table;
}

void RegisterRoutes(router::Engine& engine) {
  engine.Use(Cors());
  for (const Route& r : RouteTable()) {
    router::HandlersChain chain;
    if (router::Handler m = Middleware(r.guard)) chain.push_back(std::move(m));
    chain.push_back(r.handler);
    if (r.method == "ANY") {
      engine.HandleAny(r.path, std::move(chain));
    } else {
      engine.Handle(r.method, r.path, std::move(chain));
    }
  }
}

}  // namespace korvane::app
