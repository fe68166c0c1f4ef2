#pragma once
// The rooms one player created outside any club within a time range, read
// from the room-creation records of the cloud log service, each with its
// game's name and the number of players the game-record database holds for
// it (the room-card tool answers this list unchanged).
#include <cstdint>
#include <map>
#include <string>

#include "db/database.h"

namespace korvane::tools {

// The game catalogue `defense.server_game` of the `main` database: game id
// to name.
Result<std::map<int64_t, std::string>> ReadGameNames();

// `datetime` and `datetotime` are local times "YYYY-MM-DD HH:MM:SS"; `CType`
// 1 reads the test log project, any other value the live one. Each line holds
// the record's "clubid", "gameid", "expend", "tmcreate", "rounds",
// "hashcode" and "roomkey", plus "game_name" ("[id]name", or "未知") and,
// when the room has recent player rows, "user_name" (their count). Lines stay
// in the log service's order, newest creation first. A time that cannot be
// read, a creater that is not all decimal digits or a failed log query gives
// the empty list.
db::Results GetRoomLogs(const std::string& datetime, const std::string& datetotime,
                        const std::string& creater, int64_t CType);

}  // namespace korvane::tools
