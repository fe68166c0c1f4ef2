/*
 * Turns form text into checked ids and counts, statuses into labels, and supplies the clock, the
 * locked read and the log insert that staff actions build on. An action first passes its id text
 * through AgentId, hands the id to LockAgent, looks at the returned status and then at the row,
 * and makes its writes on that same transaction before committing. LocalNow feeds both NowText and
 * Today, so stamps and days come from one clock.
 */
#include "api/web/agents/agent_record.h"

#include <algorithm>
#include <ctime>
#include <limits>
#include <map>

#include "comm/envelope.h"
#include "comm/json.h"
#include "jwtauth/token.h"
#include "logs/logs.h"
#include "utils/utils.h"

namespace korvane::api::web {
namespace {

// The placeholders follow this column order, not the field order of CtlLog: admin_id comes before
// promoter here.
constexpr char kInsertCtlLog[] =
    "INSERT INTO ctl_log (type, user_id, admin_id, promoter, mark, ext, `before`, `after`, time) "
    "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?)";

std::tm LocalNow() {
  std::time_t t = static_cast<std::time_t>(jwtauth::Now());
  std::tm local{};
  localtime_r(&t, &local);
  return local;
}

}  // namespace

std::optional<int64_t> AgentId(std::string_view text) {
  // The first character must be a digit, so "+5" and " 5" stop here whatever the parser accepts;
  // "0" parses but falls to the positive check.
  if (text.empty() || text.front() < '0' || text.front() > '9') return std::nullopt;
  std::optional<int64_t> id = utils::ParseInt64(text);
  if (!id || *id <= 0) return std::nullopt;
  return id;
}

std::optional<int64_t> CountOf(std::string_view text) {
  std::string_view digits = text;
  if (!digits.empty() && (digits.front() == '-' || digits.front() == '+')) digits.remove_prefix(1);
  // "12a" and "" give 0, "-5" stays -5, and "3000000000" passes this test but is refused by the
  // 32-bit range below.
  if (digits.empty() ||
      !std::all_of(digits.begin(), digits.end(), [](char ch) { return ch >= '0' && ch <= '9'; }))
    return 0;
  std::optional<int64_t> count = utils::ParseInt64(text);
  if (!count || *count < std::numeric_limits<int32_t>::min() || *count > std::numeric_limits<int32_t>::max())
    return std::nullopt;
  return count;
}

std::string StatusLabel(const std::string& new_status, const std::string& ban_status) {
  static const std::map<std::string, std::string> kLabels = {
      {"-2", "等待付款"}, {"-1", "等待填写信息"}, {"0", "实习待审"}, {"1", "实习"},
      {"2", "转正待审"},  {"3", "已转正"},        {"4", "封停"},
  };
  if (ban_status == "1") return "封停";
  auto found = kLabels.find(new_status);
  return found == kLabels.end() ? new_status : found->second;
}

std::string NowText() {
  std::tm local = LocalNow();
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &local);
  return text;
}

tools::Day Today() {
  std::tm local = LocalNow();
  // tm_year counts from 1900 and tm_mon from 0, so March 2024 arrives as 124 and 2.
  return tools::Day{std::chrono::year{local.tm_year + 1900}, std::chrono::month{unsigned(local.tm_mon + 1)},
                    std::chrono::day{unsigned(local.tm_mday)}};
}

Result<int64_t> InsertCtlLog(db::Executor& ex, const CtlLog& row) {
  return ex.Insert(kInsertCtlLog, {row.type, row.user_id, row.admin_id, row.promoter, row.mark, row.ext,
                                   row.before, row.after, row.time.empty() ? NowText() : row.time});
}

LockedAgent LockAgent(db::Database& db, std::string_view query, int64_t id) {
  LockedAgent locked;
  auto [tx, st] = db.Begin();
  // On this path tx stays null, so callers must check status before touching tx or trusting an
  // empty row.
  if (!st.ok()) {
    locked.status = st;
    return locked;
  }
  auto [row, read] = tx->SelectOne(query, {id});
  locked.tx = std::move(tx);
  locked.row = std::move(row);
  locked.status = read;
  return locked;
}

void Failed(router::Context& c, const comm::Json& data, const std::string& msg, const Status& st) {
  logs::Error(msg, " ", st);
  comm::MsgData(c, 1, data, msg);
}

}  // namespace korvane::api::web
