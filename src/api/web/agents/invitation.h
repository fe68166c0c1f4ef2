#pragma once
// Invitation links: links to the agents' web page carrying a signed
// invitation record (tools/link_sign.h) that places the new agent in the
// staff member's region. The shop's log-in reads the record.
#include <string>

#include "jwtauth/token.h"
#include "router/context.h"

namespace korvane::api::web {

// POST /api/web/invitation (behind AdminLogger): a one-off link bound to the
// new agent's phone number and WeChat id, with the moment of issue.
void Invitation(router::Context& c);

// POST /api/web/invitationthree (behind AdminLogger): a link carrying a tag,
// offered to one staff member only.
void InvitationThree(router::Context& c);

// The dashboard's standing QR link: the region alone, and the staff id for
// the two staff members whose agents are counted by link of origin; "" while
// `link_sign_key` cannot sign.
std::string InvitationQrLink(const jwtauth::JWTClaims& claims);

}  // namespace korvane::api::web
