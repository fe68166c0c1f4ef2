// The club page: one club's row, yesterday's stock, its rule tags as texts,
// its members, why it is closed, its last manager change and its running
// rooms.
#include <map>
#include <optional>
#include <string>

#include "api/web/agents/agent_record.h"
#include "api/web/clubs/club_filter.h"
#include "api/web/clubs/club_views.h"
#include "comm/envelope.h"
#include "configs/region.h"
#include "configs/stores.h"
#include "db/database.h"
#include "jwtauth/auth.h"
#include "logs/logs.h"
#include "tools/scope.h"
#include "tools/sql.h"

namespace korvane::api::web {
namespace {

constexpr char kFailed[] = "查询失败";
constexpr char kNoClub[] = "亲友圈不存在";

// FriendsInfo, FillPage and AddManagerChange all read from this one row, so a column removed here
// must also go from them.
constexpr char kClub[] =
    "SELECT id, name, region, manage_game_user_id, is_closure, ban_status, rule_opened FROM club.club_friends "
    "WHERE id = ?";
constexpr char kStock[] = "SELECT card_number FROM club_friends_snapshot WHERE id = ? AND date = ?";
constexpr char kTags[] = "SELECT TagData FROM club.t_group_tags WHERE FriendID = ?";
// Rows marked is_black are left out, and the order by row id keeps the list stable between calls.
constexpr char kMembers[] =
    "SELECT game_user_id, is_manage FROM club.club_member_friends WHERE club_friends_id = ? AND is_black = 0 "
    "ORDER BY id";
// A club can have several closures logged; the highest id is taken as the current one.
constexpr char kClosure[] =
    "SELECT ban_time, ban_promoter, ban_reason FROM club.op_closure_log WHERE club_friends_id = ? AND "
    "ban_status = 1 ORDER BY id DESC LIMIT 1";
// The newest replacement that made this manager the manager of this club.
constexpr char kManagerChange[] =
    "SELECT `before`, mark, promoter FROM ctl_log WHERE type = 29 AND `after` = ? AND ext LIKE ? "
    "ORDER BY id DESC LIMIT 1";
constexpr char kNickname[] = "SELECT nickname FROM admin WHERE id = ?";
// Rooms of the last three days whose largest type is 0 and which have no
// completion time (the zero DateTime), grouped by room. A room whose largest
// club id is this club has a row of this club, so only the rooms with such
// a row in the window are grouped.
constexpr char kRooms[] =
    "SELECT uuid, max(customer) AS m_customer, toString(max(time)) AS m_time, max(game_name) AS m_game, "
    "toString(max(count)) AS m_count, max(roomcode) AS m_roomcode FROM pre_authorization "
    "PREWHERE uuid IN (SELECT uuid FROM pre_authorization WHERE club_friends_id = ? AND cktime >= ? AND "
    "cktime <= ?) WHERE cktime >= ? AND cktime <= ? GROUP BY uuid "
    "HAVING max(club_friends_id) = ? AND max(type) = 0 AND toUInt32(max(complete_time)) = 0 ORDER BY uuid";

// The tag record of one TagData: a field of the wrong type stays zero or
// empty while the others fill; text that is no JSON object fills nothing.
struct PropData {
  int64_t realTimeVoiceRule = 0, permission = 0, convenientTag = 0, playerCnt = 0, gameCnt = 0;
  std::string jointGameName;
  std::vector<std::string> ruleStrArr;
};

PropData DecodeTag(const std::string& text, const std::string& club_id) {
  PropData tag;
  // With exceptions turned off, unreadable text parses to a discarded value, which is not an
  // object either, so broken text and valid text such as [1] take the same branch.
  const nlohmann::json value = nlohmann::json::parse(text, nullptr, false);
  if (!value.is_object()) {
    logs::Error("friendsinfo TagData err:", "club " + club_id + " holds a tag that is no JSON object");
    return tag;
  }
  bool wrong = false;
  // A key that is absent is no error, but one that is null, a text or a fraction such as 4.0 is:
  // the field keeps its 0 and `wrong` is set. The flag gathers all such faults into a single log
  // line at the end.
  auto integer = [&](const char* key, int64_t& field) {
    if (!value.contains(key)) return;
    if (value[key].is_number_integer()) {
      field = value[key].get<int64_t>();
    } else {
      wrong = true;
    }
  };
  integer("realTimeVoiceRule", tag.realTimeVoiceRule);
  integer("permission", tag.permission);
  integer("convenientTag", tag.convenientTag);
  integer("playerCnt", tag.playerCnt);
  integer("gameCnt", tag.gameCnt);
  if (value.contains("jointGameName")) {
    if (value["jointGameName"].is_string()) {
      tag.jointGameName = value["jointGameName"].get<std::string>();
    } else {
      wrong = true;
    }
  }
  if (value.contains("ruleStrArr")) {
    const auto& rules = value["ruleStrArr"];
    // A null ruleStrArr counts as no rules and is not logged as wrong.
    bool all_texts = rules.is_array() || rules.is_null();
    // The rules are taken all or none: ["a", 1] leaves ruleStrArr empty and sets `wrong`. The
    // conditional gives a temporary array, which the range-for keeps alive for the loop.
    for (const auto& rule : rules.is_array() ? rules : nlohmann::json::array()) all_texts = all_texts && rule.is_string();
    if (all_texts && rules.is_array()) {
      for (const auto& rule : rules) tag.ruleStrArr.push_back(rule.get<std::string>());
    } else if (!all_texts) {
      wrong = true;
    }
  }
  if (wrong) logs::Error("friendsinfo TagData err:", "club " + club_id + " holds a tag field of the wrong type");
  return tag;
}

// Tag 2, game "A", rules x and y, voice rule 1, permission 0, 4 players and 8 games give
// "Tag:2,游戏:A, 规则:x,y, 语音聊天, 不限, 4人,8局". A tag that could not be decoded still gets its text, with
// zeros and empty names.
std::string TagText(const PropData& tag) {
  std::string rules;
  for (const auto& rule : tag.ruleStrArr) rules += (rules.empty() ? "" : ",") + rule;
  return "Tag:" + std::to_string(tag.convenientTag) + ",游戏:" + tag.jointGameName + ", 规则:" + rules + ", " +
         (tag.realTimeVoiceRule == 1 ? "语音聊天," : "") + " " + (tag.permission != 0 ? "限" : "不限") + ", " +
         std::to_string(tag.playerCnt) + "人," + std::to_string(tag.gameCnt) + "局";
}

// The page's values in ascending key order.
using Page = std::map<std::string, comm::Json>;

// Finds the row that ReplaceManage writes: type 29, the new manager in `after`, and an ext that
// begins with "更改群管理(" and the club id. The two texts must stay alike, or the page silently loses
// the reason. The closing bracket in the pattern ends the id, so club 100123 does not match a row
// of club 1001234.
Status AddManagerChange(db::Database& db, const db::OneRow& club, Page& page) {
  const std::string id = club.Get("id");
  auto [change, st] = db.SelectOne(
      kManagerChange, {club.Get("manage_game_user_id"), tools::EscapeLike("更改群管理(" + id + ")") + "%"});
  // No matching row is no failure: the status returned is then ok and the page simply lacks
  // change_manage_reason.
  if (!st.ok() || change.empty()) return st;
  auto [staff, staff_st] = db.SelectOne(kNickname, {change.GetInt64("promoter")});
  if (!staff_st.ok()) return staff_st;
  page["change_manage_reason"] = "更改过管理 前管理:" + change.Get("before") + ", 更改原因:" + change.Get("mark") +
                                 ", 更改人:" + staff.Get("nickname") + "[" + change.Get("promoter") + "]";
  return Status();
}

Status AddRooms(const std::string& id, Page& page) {
  const std::string first = ClubDaysBack(3) + " 00:00:00", last = ClubDaysBack(0) + " 23:59:59";
  const int64_t club = db::Atoi64(id);
  // The values follow the placeholders: club and window for the inner query, the window again for
  // the outer one, then the club for HAVING. Both windows must be the same, or rooms would be
  // picked by one span and grouped over another.
  auto rooms = configs::ClickHousedb()->Select(kRooms, {club, first, last, first, last, club});
  if (!rooms.ok()) return rooms.status;
  // Without running rooms the key current_room is absent, not an empty object.
  if (rooms.value.empty()) return Status();
  std::map<std::string, comm::Json> games;
  for (const auto& room : rooms.value) {
    comm::Json entry = {{"uuid", room.Get("uuid")},
                        {"customer", room.Get("m_customer")},
                        {"time", room.Get("m_time")},
                        {"count", room.Get("m_count")},
                        {"roomcode", room.Get("m_roomcode")}};
    // The first room of a game creates a null entry here, which the next line turns into an array.
    // Rows arrive ordered by uuid, so each game's list is in that order too.
    auto& list = games[room.Get("m_game")];
    if (list.is_null()) list = comm::Json::array();
    list.push_back(std::move(entry));
  }
  comm::Json current = comm::Json::object();
  for (auto& [game, list] : games) current[game] = std::move(list);
  page["current_room"] = std::move(current);
  return Status();
}

// Everything after the club row; the first failure ends it.
Status FillPage(db::Database& db, const db::OneRow& club, Page& page) {
  const std::string id = club.Get("id");
  auto stock = db.SelectOne(kStock, {db::Atoi64(id), ClubDaysBack(1)});
  if (!stock.ok()) return stock.status;
  page["card_number"] = stock.value.Get("card_number");
  page["region_name"] = configs::Region().Get(club.Get("region")).RegionName;
  page["rule_opened"] = club.Get("rule_opened") == "1" ? "开启" : "关闭";

  auto tags = db.Select(kTags, {db::Atoi64(id)});
  if (!tags.ok()) return tags.status;
  // A club without tags has no rule_str at all, while game_user_ids below is set even when it is
  // an empty list.
  if (!tags.value.empty()) {
    comm::Json texts = comm::Json::array();
    for (const auto& tag : tags.value) texts.push_back(TagText(DecodeTag(tag.Get("TagData"), id)));
    page["rule_str"] = std::move(texts);
  }

  auto members = db.Select(kMembers, {db::Atoi64(id)});
  if (!members.ok()) return members.status;
  comm::Json list = comm::Json::array();
  for (const auto& m : members.value) list.push_back(comm::ToJson(m));
  page["game_user_ids"] = std::move(list);

  // The club row decides whether a reason is shown, so a closure logged for a club that is open
  // again does not appear.
  if (club.Get("is_closure") == "1") {
    auto closure = db.SelectOne(kClosure, {db::Atoi64(id)});
    if (!closure.ok()) return closure.status;
    const db::OneRow& row = closure.value;
    page["ban_msg"] = "于 " + row.Get("ban_time") + " 被 " + row.Get("ban_promoter") + " 封停 原因 :" +
                      row.Get("ban_reason");
  }
  if (Status st = AddManagerChange(db, club, page); !st.ok()) return st;
  return AddRooms(id, page);
}

}  // namespace

// The club is loaded before the scope check because the region that counts is the one in its row,
// not one named by the request.
void FriendsInfo(router::Context& c) {
  auto claims = jwtauth::StaffClaims(c);
  if (!claims) return jwtauth::TokenErr(c);
  const std::string id_text = c.PostForm("id");
  // The fallback of -1 lets the check below turn away text that is not a number together with
  // negative ids, before any query.
  const int64_t id = db::Atoi64(id_text, -1);
  if (id < 0) return comm::MsgData(c, 1, kNoClub);

  auto db = db::Obj();
  auto [club, club_st] = db->SelectOne(kClub, {id});
  if (!club_st.ok()) logs::Error("friendsinfo club err:", club_st);
  // A failed query, an unknown id and a club outside the token's regions get the same answer, so
  // the caller cannot tell whether the club exists; only the failed query is logged.
  if (!club_st.ok() || club.empty() || !tools::InScope(*claims, club.Get("region"))) {
    return comm::MsgData(c, 1, kNoClub);
  }

  Page page;
  // These columns go out as they are. rule_opened is selected too but is missing here because
  // FillPage sends it as a text.
  for (const char* key : {"id", "region", "name", "manage_game_user_id", "is_closure", "ban_status"}) {
    page[key] = club.Get(key);
  }
  // The page goes out whole or not at all: values already filled are discarded when a later query
  // fails.
  if (Status st = FillPage(*db, club, page); !st.ok()) return Failed(c, nullptr, kFailed, st);
  comm::Json data = comm::Json::object();
  for (auto& [key, value] : page) data[key] = std::move(value);
  comm::MsgData(c, 0, data, "ok");
}

}  // namespace korvane::api::web
