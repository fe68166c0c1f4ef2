#include "api/web/clubs/club_rule_log.h"

#include <array>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <optional>
#include <string>

#include "api/web/agents/agent_record.h"
#include "comm/envelope.h"
#include "comm/json.h"
#include "configs/stores.h"
#include "db/database.h"
#include "jwtauth/auth.h"
#include "logs/logs.h"
#include "tools/dates.h"
#include "tools/paging.h"
#include "tools/scope.h"
#include "tools/sql.h"
#include "utils/utils.h"

namespace korvane::api::web {
namespace {

constexpr char kQueryFailed[] = "查询失败";
constexpr int64_t kRuleLimit = 10;

// The tag keys copied into a row, in the row's order.
constexpr std::array<const char*, 11> kTagKeys = {
    "shortname", "gameid",    "playerCnt",  "playerCntEx", "gameCnt", "jointGameName",
    "realTimeVoiceRule", "permission", "gameVer", "clubid", "ruleStrArr"};

// Seconds that FormatLocalMoment can write as a four-digit year.
constexpr double kFirstSecond = -62135596800.0;  // 0001-01-01 UTC
constexpr double kLastSecond = 253402300799.0;   // 9999-12-31 23:59:59 UTC

// A whole double from 2^53 up to 1e21: its shortest digits followed by the
// zeros of its exponent (1.2345678901234567e+19 as 12345678901234567000);
// nothing when that does not fit an unsigned 64-bit integer.
std::optional<uint64_t> PaddedWhole(double magnitude) {
  char buf[64];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, magnitude, std::chars_format::scientific);
  if (ec != std::errc()) return std::nullopt;
  const std::string text(buf, end);
  const std::size_t e = text.find('e');
  std::string digits;
  for (char ch : text.substr(0, e))
    if (ch != '.') digits += ch;
  const int exponent = std::stoi(text.substr(e + 1));
  const int zeros = exponent + 1 - static_cast<int>(digits.size());
  if (zeros < 0) return std::nullopt;
  digits.append(static_cast<std::size_t>(zeros), '0');
  uint64_t whole = 0;
  auto [last, parse_ec] = std::from_chars(digits.data(), digits.data() + digits.size(), whole);
  if (parse_ec != std::errc() || last != digits.data() + digits.size()) return std::nullopt;
  return whole;
}

comm::Json PeerNumber(double number) {
  const double magnitude = std::fabs(number);
  if (number != std::trunc(number) || magnitude >= 1e21) return number;
  if (magnitude < 9007199254740992.0) return static_cast<int64_t>(number);
  std::optional<uint64_t> whole = PaddedWhole(magnitude);
  if (!whole) return number;
  if (number > 0) return *whole;
  if (*whole <= static_cast<uint64_t>(INT64_MAX)) return -static_cast<int64_t>(*whole);
  return number;
}

// The `time` of a createTime: its seconds toward zero as a local moment;
// nothing for a value that is no number or lies outside years 1 to 9999.
std::optional<std::string> CreateTime(const nlohmann::json& value) {
  if (!value.is_number()) return std::nullopt;
  const double seconds = std::trunc(value.get<double>());
  if (!(seconds >= kFirstSecond && seconds <= kLastSecond)) return std::nullopt;
  return tools::FormatLocalMoment(static_cast<int64_t>(seconds));
}

comm::Json RuleRow(const std::string& type, const std::string& tag_data) {
  nlohmann::json tag;
  try {
    tag = nlohmann::json::parse(tag_data);
  } catch (const nlohmann::json::exception& e) {
    logs::Error("friendsrulelog tag_data:", e.what());
  }
  if (!tag.is_object() && !tag.is_null()) {
    logs::Error("friendsrulelog tag_data: not a JSON object");
    tag = nullptr;
  }
  comm::Json row = comm::Json::object();
  row["type"] = type;
  for (const char* key : kTagKeys) {
    row[key] = tag.is_object() && tag.contains(key) ? PeerNumbers(tag[key]) : comm::Json(nullptr);
  }
  if (tag.is_object() && tag.contains("createTime")) {
    if (std::optional<std::string> time = CreateTime(tag["createTime"])) row["time"] = *time;
  }
  return row;
}

// Regional staff read only the clubs of their own regions; answered when the
// club is out of reach or its region could not be read.
bool OutOfReach(router::Context& c, const jwtauth::JWTClaims& claims, int64_t club) {
  if (tools::RegionScope(claims, "region").sql == "1=1") return false;
  auto [row, st] = db::Obj()->SelectOne("SELECT region FROM club.club_friends WHERE id = ?", {club});
  if (!st.ok()) {
    Failed(c, nullptr, kQueryFailed, st);
    return true;
  }
  if (!row.empty() && tools::InScope(claims, row.Get("region"))) return false;
  comm::MsgData(c, 1, "没有权限");
  return true;
}

}  // namespace

comm::Json PeerNumbers(const nlohmann::json& value) {
  if (value.is_number()) return PeerNumber(value.get<double>());
  if (value.is_array()) {
    comm::Json list = comm::Json::array();
    for (const nlohmann::json& item : value) list.push_back(PeerNumbers(item));
    return list;
  }
  if (value.is_object()) {
    comm::Json object = comm::Json::object();
    for (const auto& [key, item] : value.items()) object[key] = PeerNumbers(item);
    return object;
  }
  return comm::Json(value);
}

void FriendsRuleLog(router::Context& c) {
  auto claims = jwtauth::StaffClaims(c);
  if (!claims) return jwtauth::TokenErr(c);
  const std::optional<int64_t> club = utils::ParseInt64(c.PostForm("friend_id"));
  if (!club) return comm::MsgData(c, 1, "", "必须填写亲友圈ID");
  if (OutOfReach(c, *claims, *club)) return;

  tools::Filter where;
  where.Add("friend_id = ?", {*club});
  if (const std::string min = c.PostForm("min_date"); !min.empty()) where.Add("cktime >= ?", {min + " 00:00:00"});
  if (const std::string max = c.PostForm("max_date"); !max.empty()) where.Add("cktime <= ?", {max + " 23:59:59"});
  if (const std::string type = c.PostForm("type"); !type.empty()) {
    // The column holds whole numbers: any other text matches no entry.
    const std::optional<int64_t> code = utils::ParseInt64(type);
    if (!code) return comm::MsgData(c, 0, nullptr, "ok");
    where.Add("type = ?", {*code});
  }
  const tools::Page page = tools::Paging(db::Atoi(c.PostForm("p")), db::Atoi(c.PostForm("limit")), kRuleLimit);

  auto [entries, st] = configs::ClickHousedb()->Select(
      "SELECT tag_data, type FROM op_gamerule WHERE " + where.Where() + " ORDER BY cktime DESC LIMIT ?, ?",
      where.ArgsWith({page.offset, page.limit}));
  if (!st.ok()) return Failed(c, nullptr, kQueryFailed, st);
  if (entries.empty()) return comm::MsgData(c, 0, nullptr, "ok");

  comm::Json rows = comm::Json::array();
  for (const db::OneRow& entry : entries) rows.push_back(RuleRow(entry.Get("type"), entry.Get("tag_data")));
  comm::MsgData(c, 0, rows, "ok");
}

}  // namespace korvane::api::web
