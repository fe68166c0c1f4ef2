#pragma once
// The staff password reset without logging in: a signed link by mail, then
// the new password through it. The link is "http://<domain_web>/#/modify-
// password?param=<base64 of t=..&id=..&signa=..&username=..>"; `signa` is
// the HMAC-MD5 hex under the setting `reset_sign_key` of t, id, t and
// domain_web. A link lasts 3600 seconds from `t` and serves one reset.
#include "router/context.h"

namespace korvane::api::web {

// POST /api/web/retrievepassword: `email`; mails the link to that address,
// at most once a minute per account.
void RetrievePassword(router::Context& c);

// POST /api/web/retrievepassword2: `id`, `password`, `signa`, `t` of the
// link; sets the new password.
void RetrievePassword2(router::Context& c);

}  // namespace korvane::api::web
