#pragma once
// The fixed catalogue of the platform's games: game id to display name.
//
//   auto games = crontab::GetGames();
//   auto it = games.find(row.Get("gameid"));  // "1" to "725", not "238"
#include <map>
#include <string>

namespace korvane::crontab {

// A new map on every call, owned by the caller: id as decimal text without
// sign or leading zeros, to the game's name. Touches no store.
std::map<std::string, std::string> GetGames();

}  // namespace korvane::crontab
