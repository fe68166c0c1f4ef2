#include "api/web/reports/console_relays.h"

#include <algorithm>
#include <atomic>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <exception>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "comm/envelope.h"
#include "comm/json.h"
#include "configs/configs.h"
#include "jwtauth/auth.h"
#include "logs/logs.h"
#include "tools/console.h"
#include "tools/dates.h"
#include "tools/scope.h"

namespace korvane::api::web {
namespace {

using namespace std::chrono;

constexpr char kNoRight[] = "权限不足";
constexpr char kBadField[] = "参数错误";

// The staff accounts of brand velisk whose club figures from the first
// scaled day on are answered at four fifths.
constexpr int64_t kScaledStaff[] = {100259, 100260, 100261};
constexpr char kFirstScaledDay[] = "2021-12-03";

// Month walks are bounded so that one request cannot flood the console.
constexpr int kMaxMonths = 24;
constexpr size_t kMaxInFlight = 8;

// The text read as a single-precision number (0 when it is none), times
// 0.8 in single precision, the fraction dropped toward zero.
std::string ScaledCount(const std::string& text) {
  float value = 0;
  const char* end = text.data() + text.size();
  auto [stop, ec] = std::from_chars(text.data(), end, value);
  if (ec != std::errc() || stop != end || !std::isfinite(value)) value = 0;
  const float scaled = std::trunc(value * 0.8f) + 0.0f;  // + 0 turns -0 into 0
  char out[64];
  std::snprintf(out, sizeof out, "%.0f", static_cast<double>(scaled));
  return out;
}

bool ScaledFor(const jwtauth::JWTClaims& claims) {
  return configs::Conf()->Brand == "velisk" &&
         std::find(std::begin(kScaledStaff), std::end(kScaledStaff), claims.UserID) != std::end(kScaledStaff);
}

// "" inside the staff type's window; an empty or unreadable day is outside.
std::string WindowRefusal(const std::string& date_from, int64_t user_type) {
  std::optional<tools::Day> day = tools::ParseDay(date_from);
  if (!day) return tools::StaffWindowMessage(user_type);
  return tools::StaffWindowRefusal(tools::FormatDay(*day), user_type, tools::MonthsBackOverflow);
}

struct MonthAsk {
  std::string start;
  std::string end;
  int64_t days = 0;
};

// The months of the walk from the month of `from` to `to`, both days: each
// first day not after `to`; none for a reversed range. The walk stops one
// month past the bound, enough for the caller to refuse it.
std::vector<MonthAsk> MonthsOf(tools::Day from, tools::Day to, tools::Day today) {
  std::vector<MonthAsk> asks;
  for (year_month ym = from.year() / from.month(); sys_days(ym / day{1}) <= sys_days(to) && asks.size() <= kMaxMonths;
       ym += months{1}) {
    const tools::Day month_end = ym / last;
    MonthAsk ask{tools::FormatDay(ym / day{1}), tools::FormatDay(month_end),
                 static_cast<unsigned>(month_end.day())};
    if (ym == today.year() / today.month()) {
      ask.end = tools::FormatDay(today);
      ask.days = static_cast<unsigned>(today.day()) - 1;
    }
    asks.push_back(std::move(ask));
  }
  return asks;
}

// A decimal integer as the console writes it; 0 when it is none.
int64_t Total(const std::string& text) {
  int64_t value = 0;
  const char* begin = text.data() + (text.starts_with('+') ? 1 : 0);
  const char* end = text.data() + text.size();
  auto [stop, ec] = std::from_chars(begin, end, value);
  return ec == std::errc() && stop == end && begin != end ? value : 0;
}

// Months answered with one "new_date" give one result, the last stored.
struct MonthResults {
  std::mutex mu;
  std::map<std::string, std::string, std::greater<>> active_by_date;
};

void GetMonthAverage(const MonthAsk& ask, const std::string& region, MonthResults& results) {
  auto [reply, st] = tools::FriendMonthAverage(ask.start, ask.end, region);
  if (!st.ok()) {
    logs::Error("统计后台月均请求失败 ", ask.start, ":", st.message());
    return;
  }
  if (reply.status != 200) {
    logs::Error("统计后台月均应答 ", ask.start, ": status ", reply.status, " active ", reply.active, " new_date ",
                reply.new_date);
    return;
  }
  const int64_t average = ask.days == 0 ? 0 : Total(reply.active) / ask.days;
  std::lock_guard lock(results.mu);
  results.active_by_date[reply.new_date] = std::to_string(average);
}

// Runs the months on at most kMaxInFlight threads, the request's own among
// them, and returns once every one of them has ended; a failing month never
// ends the others, and a thread that cannot be started leaves its share to
// the rest.
void AskMonths(const std::vector<MonthAsk>& months, const std::string& region, MonthResults& results) {
  std::atomic<size_t> next{0};
  auto work = [&] {
    for (size_t i; (i = next.fetch_add(1)) < months.size();) {
      try {
        GetMonthAverage(months[i], region, results);
      } catch (const std::exception& e) {
        logs::Error("统计后台月均请求失败 ", months[i].start, ":", e.what());
      }
    }
  };
  std::vector<std::jthread> workers;
  const size_t helpers = std::min(months.size(), kMaxInFlight) - (months.empty() ? 0 : 1);
  for (size_t i = 0; i < helpers; ++i) {
    try {
      workers.emplace_back(work);
    } catch (const std::system_error& e) {
      logs::Error("统计后台月均线程启动失败:", e.what());
      break;
    }
  }
  work();
  for (std::jthread& worker : workers) worker.join();
}

}  // namespace

void PropsFriend(router::Context& c) {
  auto claims = jwtauth::StaffClaims(c);
  if (!claims) return jwtauth::TokenErr(c);
  const std::string date_from = c.PostForm("date_from");
  const std::string date_to = c.PostForm("date_to");
  const std::string region = c.PostForm("region");
  if (!tools::InScope(*claims, region)) return comm::MsgData(c, 1, kNoRight);
  if (std::string refusal = WindowRefusal(date_from, claims->UserType); !refusal.empty()) {
    return comm::MsgData(c, 1, refusal);
  }

  auto [reply, st] = tools::FriendNew(date_from, date_to, region);
  if (!st.ok() || reply.status != 200) {
    logs::Error("统计后台请求失败:", st.ok() ? "status " + std::to_string(reply.status) : st.message());
    return comm::MsgData(c, 1, comm::Json(""), "请求出错");
  }
  const bool scaled = ScaledFor(*claims);
  comm::Json data = comm::Json::array();
  for (tools::FriendNewRow& row : reply.content) {
    if (scaled && row.date >= kFirstScaledDay) {
      for (std::string* count : {&row.count, &row.active, &row.active_device, &row.expend_roomcard}) {
        *count = ScaledCount(*count);
      }
    }
    data.push_back({{"active", row.active},
                    {"active_device", row.active_device},
                    {"count", row.count},
                    {"expend_roomcard", row.expend_roomcard},
                    {"date", row.date}});
  }
  comm::MsgData(c, 0, data, "ok");
}

void FriendMonthAverage(router::Context& c) {
  auto claims = jwtauth::StaffClaims(c);
  if (!claims) return jwtauth::TokenErr(c);
  if (claims->UserType != 9999) return comm::MsgData(c, 1, "没有权限");
  const std::string date_from = c.PostForm("date_from");
  const std::string date_to = c.PostForm("date_to");
  const std::string region = c.PostForm("region");
  if (date_from.empty()) return comm::MsgData(c, 1, "开始时间不能为空");
  if (date_to.empty()) return comm::MsgData(c, 1, "结束时间不能为空");
  if (!tools::InScope(*claims, region)) return comm::MsgData(c, 1, kNoRight);
  std::optional<tools::Day> from = tools::ParseDay(date_from);
  std::optional<tools::Day> to = tools::ParseDay(date_to);
  if (!from || !to) return comm::MsgData(c, 1, kBadField);

  const std::vector<MonthAsk> months = MonthsOf(*from, *to, tools::LocalToday());
  if (months.size() > kMaxMonths) return comm::MsgData(c, 1, kBadField);
  MonthResults results;
  AskMonths(months, region, results);

  comm::Json data = comm::Json::array();
  for (const auto& [date, active] : results.active_by_date) data.push_back({{"active", active}, {"date", date}});
  comm::MsgData(c, 0, data, "ok");
}

}  // namespace korvane::api::web
