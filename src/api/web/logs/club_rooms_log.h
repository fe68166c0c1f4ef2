#pragma once
// The game rooms played in one club, from the game side's ClickHouse rooms
// table, each with its creator, times, room number, game, the club's name
// and manager and the room cards the room cost; with the total of cards used
// by every matching room, and the CSV download of the same rooms.
#include "router/context.h"

namespace korvane::api::web {

// POST /api/web/expendlog (behind AdminLogger): one club, rooms started
// within at most 30 days; err 0 with an empty message, also when empty.
void ExpendLog(router::Context& c);

// ANY /api/web/exportexpendlog (behind AdminLogger): "游戏记录.csv", by start
// time; the header line alone when no room matches.
void ExportExpendLog(router::Context& c);

}  // namespace korvane::api::web
