/*
 * Serves the region tree as one JSON object and looks up game rooms by their number. The room
 * lookup spans two databases, so it cannot be one SQL join: the first query collects the rooms'
 * create keys, the second selects the authorisations whose uuid is among them. The record ids from
 * the first query are then added to the rows in memory.
 */
#include "api/web/admin/region_tool.h"

#include <chrono>
#include <map>
#include <string>
#include <vector>

#include "comm/bind.h"
#include "comm/envelope.h"
#include "comm/json.h"
#include "configs/region.h"
#include "configs/stores.h"
#include "db/database.h"
#include "jwtauth/auth.h"
#include "logs/logs.h"
#include "tools/dates.h"

namespace korvane::api::web {
namespace {

constexpr int64_t kRoomToolType = 9998;

constexpr char kSelectRooms[] =
    "SELECT hashcode, gameid, createkey, roomkey, recordid FROM create_room WHERE tmEnd >= ? AND roomkey = ?";

// The text stops inside the open parenthesis, which RoomInfo closes after adding the marks. The
// left join keeps authorisations that have no dissolve reason.
constexpr char kSelectAuthorisations[] =
    "SELECT pa.uuid, pa.time, pa.end_time, pa.customer, pa.switch, pa.game_id, pa.count, pa.type, "
    "pa.club_friends_id, gd.playerid, gd.reason FROM pre_authorization pa "
    "LEFT JOIN game_dissolve_reason gd ON pa.uuid = gd.uuid WHERE pa.uuid IN (";

// Three keys give "?, ?, ?". Zero would give an empty list, which RoomInfo avoids by answering
// before it builds the query.
std::string Placeholders(size_t n) {
  std::string text;
  for (size_t i = 0; i < n; ++i) text += i == 0 ? "?" : ", ?";
  return text;
}

}  // namespace

void Area(router::Context& c) {
  comm::Json tree = comm::Json::object();
  for (const auto& [code, node] : *configs::RegionMap()) tree[code] = node;
  comm::MsgData(c, 0, tree, "ok");
}

void RoomInfo(router::Context& c) {
  auto claims = jwtauth::StaffClaims(c);
  if (!claims) return jwtauth::TokenErr(c);
  if (claims->UserType < kRoomToolType) return comm::MsgData(c, 1, "权限不足");

  std::string room_number;
  comm::Binder b(c);
  b.Text("room_number", room_number, "required,len=6");
  if (b.Error()) return comm::MsgData(c, 1, "参数错误房间号为六位数字");

  const tools::Day today = tools::LocalToday();
  // Subtracting on sys_days carries over month ends: on 1 March of a common year the range starts
  // at 27 February, 00:00:00.
  const tools::Day first{std::chrono::sys_days{today} - std::chrono::days{2}};
  auto [rooms, rooms_st] =
      configs::ZhanJidb()->Select(kSelectRooms, {tools::FormatDay(first) + " 00:00:00", room_number});
  if (!rooms_st.ok()) logs::Error("room tool rooms: ", rooms_st);

  // A later room with the same key replaces the earlier one's record id.
  std::map<std::string, std::string> record_of;
  // Holds each create key once, in the order first seen, so the marks and the bound arguments
  // agree in number.
  std::vector<std::string> keys;
  for (const auto& room : rooms) {
    const std::string& key = room.Get("createkey");
    if (key.empty()) continue;
    if (!record_of.contains(key)) keys.push_back(key);
    record_of[key] = room.Get("recordid");
  }
  if (keys.empty()) return comm::MsgData(c, 0, nullptr, "无记录");

  db::Args args(keys.begin(), keys.end());
  const std::string query = std::string(kSelectAuthorisations) + Placeholders(keys.size()) + ")";
  auto [rows, st] = db::Obj()->Select(query, args);
  if (!st.ok()) {
    logs::Error("room tool pre-authorisation: ", st);
    return comm::MsgData(c, 1, "查询失败");
  }
  comm::Json data = comm::Json::array();
  for (auto& row : rows) {
    row.Set("room_number", room_number);
    // The uuid was selected by the create keys bound above, so it also finds the room's record id.
    row.Set("recordid", record_of[row.Get("uuid")]);
    data.push_back(comm::ToJson(row));
  }
  comm::MsgData(c, 0, data, "ok");
}

}  // namespace korvane::api::web
