/*
 * Pins the id set, the name lengths and the independence of the maps GetGames hands out. Ids are
 * the decimal texts 1 to 725 without 238, hence 724 entries, and a lookup needs the exact text, so
 * "01" or "+1" finds nothing.
 */
#include "crontab/games.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

namespace korvane::crontab {
namespace {

TEST(GameCatalogue, HoldsEveryIdFromOneTo725ButNotOthers) {
  const auto games = GetGames();
  EXPECT_EQ(games.size(), 724u);
  for (int id = 1; id <= 725; ++id) {
    EXPECT_EQ(games.contains(std::to_string(id)), id != 238) << id;
  }
  for (const char* absent : {"238", "0", "726", "", "01", " 1", "1 ", "+1", "-1", "1.0"}) {
    EXPECT_FALSE(games.contains(absent)) << '"' << absent << '"';
  }
}

TEST(GameCatalogue, NamesAreShortDisplayTexts) {
  std::set<std::string> distinct;
  for (const auto& [id, name] : GetGames()) {
    size_t code_points = 0;
    // UTF-8 continuation bytes have the form 10xxxxxx. Skipping them counts characters: a
    // three-byte Chinese character adds 1 here but 3 to name.size().
    for (unsigned char ch : name) code_points += (ch & 0xC0) != 0x80;
    EXPECT_GE(code_points, 2u) << id;
    EXPECT_LE(code_points, 13u) << id;
    EXPECT_LE(name.size(), 33u) << id;
    distinct.insert(name);
  }
  // Three names are shared by two ids each.
  EXPECT_EQ(distinct.size(), 721u);
}

TEST(GameCatalogue, EveryCallHandsOutItsOwnMap) {
  auto first = GetGames();
  const auto untouched = GetGames();
  first["1"] = "changed";
  first.erase("725");
  const auto next = GetGames();
  EXPECT_EQ(next, untouched);
  EXPECT_NE(next.at("1"), "changed");
  EXPECT_TRUE(next.contains("725"));
}

}  // namespace
}  // namespace korvane::crontab
