// Moving the members of a closed club into an open one, on the real club
// tables.
#include <future>
#include <string>
#include <vector>

#include "clubs/clubs_fixture.h"

namespace korvane::api::web {
namespace {

using nlohmann::json;

// Seeds clubs and members straight into the tables, asks the member-move route over HTTP, then
// reads both member lists back to see who really moved. The cases cover players already in the
// target, the order of the refusals, and two moves racing for one closed source. Clubs have to be
// added before the move, because their closed or open state decides whether it is accepted.
class MemberMove : public ClubsTest {
 protected:
  void AddMembers(int club, std::vector<int> players) {
    for (int player : players)
      testsupport::RunMysql(
          "club", "INSERT INTO club_member_friends (club_friends_id, game_user_id) VALUES (" + Id(club) +
                      ", " + std::to_string(player) + ")");
  }
  // The players of a club, ascending.
  testsupport::Rows Members(int club) const {
    return Club("SELECT game_user_id FROM club_member_friends WHERE club_friends_id = " + Id(club) +
                " ORDER BY game_user_id");
  }
  json Move(int from, int to, const ClubStaff& staff = ClubStaff()) {
    return Post("/api/web/service/clubmembermove", "old_club_id=" + Id(from) + "&new_club_id=" + Id(to),
                staff);
  }
};

TEST_F(MemberMove, MovesEveryoneButThePlayersAlreadyThere) {
  AddClub(1, 1, 1);  // a closed arena
  AddClub(2, 0, 0);  // an open club
  AddMembers(1, {11, 12, 13});
  AddMembers(2, {12, 20});
  EXPECT_EQ(Move(1, 2), Answer(0, "ok"));
  // Player 12 is in both clubs, so he stays behind. That leftover row still counts as nobody to
  // move in the second request.
  EXPECT_EQ(Members(1), testsupport::Rows({{"12"}}));
  EXPECT_EQ(Members(2), testsupport::Rows({{"11"}, {"12"}, {"13"}, {"20"}}));
  // Nobody is left to move.
  EXPECT_EQ(Move(1, 2), Answer(1, "要导出的亲友圈或竞技场没有成员"));
}

TEST_F(MemberMove, Refusals) {
  AddClub(1, 1);  // closed
  AddClub(2, 0);  // open
  AddClub(3, 1);  // closed, no members
  AddMembers(1, {11});
  const std::string not_closed = "需要导出成员的的亲友圈或团队赛不是封停状态无法操作";
  const std::string no_target = "要导入成员的亲友圈或团队赛不存在或已封停";
  // The same move with the default staff would pass the club checks, so the staff type alone
  // causes this refusal.
  EXPECT_EQ(Move(1, 2, ClubStaff(9998)), Answer(1, "没有权限"));
  // Both clubs are wrong here, and the source's message wins: the source is judged before the
  // target.
  EXPECT_EQ(Move(2, 1), Answer(1, not_closed));  // from an open club
  EXPECT_EQ(Move(9, 2), Answer(1, not_closed));  // from no club
  EXPECT_EQ(Move(1, 3), Answer(1, no_target));   // into a closed club
  EXPECT_EQ(Move(1, 9), Answer(1, no_target));   // into no club
  EXPECT_EQ(Move(1, 1), Answer(1, no_target));   // old = new, closed
  EXPECT_EQ(Move(2, 2), Answer(1, not_closed));  // old = new, open
  EXPECT_EQ(Move(3, 2), Answer(1, "要导出的亲友圈或竞技场没有成员"));
  // No club 5 exists, yet the answer is the parameter error, so the fields are checked before any
  // club is looked up.
  for (const char* body : {"old_club_id=&new_club_id=5", "new_club_id=5",
                           "old_club_id=1%20OR%201%3D1&new_club_id=5", "old_club_id=5&new_club_id=-5"}) {
    EXPECT_EQ(Post("/api/web/service/clubmembermove", body), Answer(1, "参数错误")) << body;
  }
  EXPECT_EQ(Members(1), testsupport::Rows({{"11"}}));
}

TEST_F(MemberMove, TwoMovesAtOnceMoveEachPlayerOnce) {
  AddClub(1, 1);
  AddClub(2, 0);
  AddClub(3, 0);
  std::vector<int> players;
  for (int p = 100; p < 160; ++p) players.push_back(p);
  AddMembers(1, players);
  const std::string token = Token(ClubStaff());
  // Each thread builds its own client, so the two requests travel on separate connections and can
  // overlap.
  auto move_to = [&](int to) {
    httplib::Client client("127.0.0.1", server_.port());
    auto res =
        client.Post("/api/web/service/clubmembermove", {{"token", token}},
                    "old_club_id=" + Id(1) + "&new_club_id=" + Id(to), "application/x-www-form-urlencoded");
    return res ? json::parse(res->body, nullptr, false) : json();
  };
  auto first = std::async(std::launch::async, move_to, 2);
  auto second = std::async(std::launch::async, move_to, 3);
  const json a = first.get(), b = second.get();
  // One winner (0) plus one refusal (1) gives 1. Two successes would give 0 and two refusals 2.
  EXPECT_EQ(a["err"].get<int>() + b["err"].get<int>(), 1) << a << b;
  EXPECT_TRUE(Members(1).empty());
  // With the source empty, a total of 60 means no player was lost or copied into both targets.
  EXPECT_EQ(Members(2).size() + Members(3).size(), players.size());
}

}  // namespace
}  // namespace korvane::api::web
