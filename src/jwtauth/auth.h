#pragma once
// The token middlewares and the token steps of handlers. The middlewares
// keep nothing in the request: a handler behind them reads the claims again
// from the header "token", and answers as the middleware would when they
// are gone (the token expired in between):
//
//   web.POST("/getuserinfo", jwtauth::AdminLogger, jwtauth::ActiveStaff, GetUserInfo);
//
//   void GetUserInfo(router::Context& c) {
//     auto claims = jwtauth::StaffClaims(c);
//     if (!claims) return jwtauth::TokenErr(c);
//     ... claims->UserID, claims->RegionArr ...
//   }
#include <cstdint>
#include <optional>

#include "jwtauth/staff_state.h"
#include "jwtauth/token.h"
#include "router/context.h"

namespace korvane::jwtauth {

// The claims of the request's staff (shop) token, or nothing; a failure is
// logged at ERR without the token.
std::optional<JWTClaims> StaffClaims(router::Context& c);
std::optional<JWTClaimsUser> ShopClaims(router::Context& c);

// Answers {err 2, data null, msg "token err"} and stops the chain.
void TokenErr(router::Context& c);

// The claims of a staff member of type 9999, the one type that may manage
// staff accounts and roles and review agents' regions; for anyone else
// answers TokenErr or err 1 "权限不足" and gives nothing.
std::optional<JWTClaims> SuperStaffClaims(router::Context& c);

// The claims of the company's own staff (types 9998 and 9999), the only
// ones who may read company-wide stock and takings; for anyone else answers
// TokenErr or err 1 "权限不足" and gives nothing.
std::optional<JWTClaims> CompanyStaffClaims(router::Context& c);

// The token's user id, 0 on any failure.
int64_t Verify(router::Context& c);
int64_t VerifyUser(router::Context& c);

// Back-office middleware: a staff token with a user id, else TokenErr. It
// checks the signature and the times, and refuses an account already known
// not to hold (staff_state.h), but reads no store, so it may run on the
// thread that read the request, before the body is read.
void AdminLogger(router::Context& c);
// Back-office middleware after AdminLogger, on a worker: the token's
// account still exists, is active and has the token's password and powers
// (staff_state.h), else TokenErr; when the store could not tell,
// err 1 "用户信息获取失败".
void ActiveStaff(router::Context& c);
// Shop middleware: an agent token with a user id whose agent is not banned.
void AuthUser(router::Context& c);

// GET /api/web/refresh/:token: plain text "<new token>, <new exp>", or 404
// with the error text; a token whose account no longer holds is refused as
// "token verify false", and one whose account could not be checked is
// answered 503.
void Refresh(router::Context& c);

}  // namespace korvane::jwtauth
