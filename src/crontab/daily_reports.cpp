/*
 * Fetches yesterday's lines from the cloud log for the mailed reports and reads single fields out
 * of them.
 */
#include "crontab/daily_reports.h"

#include <chrono>

#include "configs/stores.h"
#include "logs/logs.h"
#include "tools/dates.h"

namespace korvane::crontab {
namespace {

constexpr char kProject[] = "vqlogs";
constexpr int64_t kMaxLines = 10000;

// Gives 0 when the text cannot be parsed as a moment.
int64_t LocalMidnight(tools::Day day) {
  return tools::ParseLocalMoment(tools::FormatDay(day) + " 00:00:00").value_or(0);
}

}  // namespace

std::vector<cloudlog::LogRow> YesterdayLogs(const Env& env, const std::string& store, const std::string& query) {
  // Counted in calendar days, so a run on 1 March asks for the last day of February. Both ends are
  // then turned into local midnights on their own, which keeps a day of 23 or 25 hours whole.
  const tools::Day yesterday{std::chrono::sys_days(env.today) - std::chrono::days(1)};
  auto [rows, st] = configs::LogClient()->GetLogs(kProject, store, "", LocalMidnight(yesterday),
                                                  LocalMidnight(env.today), query, kMaxLines, 0, false);
  if (!st.ok()) {
    logs::Error("cloud log ", store, " query failed: ", st.message());
    return {};
  }
  return rows;
}

std::string LogValue(const cloudlog::LogRow& row, const std::string& key) {
  // Looked up with find because the row is const and indexing would have to add a missing key.
  auto it = row.find(key);
  return it == row.end() ? "" : it->second;
}

}  // namespace korvane::crontab
