#pragma once
// The movements of clubs' room-card stock in the game side's ClickHouse
// table op_card, by default the cards credited to clubs: each with its club's
// name, and the total of cards of every matching movement; with the CSV
// download of the same rows.
#include "router/context.h"

namespace korvane::api::web {

// POST /api/web/salelog (behind AdminLogger): one club or one player,
// newest store time first.
void SaleLog(router::Context& c);

// ANY /api/web/exportsalelog (behind AdminLogger): "充卡记录.csv"; its
// `game_user_id` may name up to 100 players separated by ",".
void ExportSaleLog(router::Context& c);

}  // namespace korvane::api::web
