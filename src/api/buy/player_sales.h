#pragma once
// Agents' sales of their stock to game players. The local bookkeeping (the
// ledger row, the stock debit and the customer totals) stays in one open
// transaction while the club admin service credits the player, and that
// answer decides between commit and rollback. A repeat key per agent, goods
// and player keeps a second sale out for 30 seconds.
#include "router/context.h"

namespace korvane::api::buy {

// POST /api/buy/checkgameuser: the player's data from the service.
void CheckGameUser(router::Context& c);
// POST /api/buy/saleroomcard: room cards (product 258) to a player.
void SaleRoomcard(router::Context& c);
// POST /api/buy/salediamonds: diamonds (product 17) to a player.
void SaleDiamonds(router::Context& c);

}  // namespace korvane::api::buy
