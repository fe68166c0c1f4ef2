#include "crontab/month_card.h"

#include "db/database.h"
#include "logs/logs.h"

namespace korvane::crontab {

MonthCard GetMonthCard(const Env& env, const tools::Window& month) {
  MonthCard out;
  // The divisor is the day number of the month's last day, a figure of our
  // own: written into the statement so the quotient keeps the database's
  // own decimal text.
  const std::string days = std::to_string(db::Atoi(month.last.substr(8, 2)));
  const std::string query =
      "SELECT club_id, SUM(total) / " + days +
      " AS card FROM club_friends_expend_snapshot WHERE `date` >= ? AND `date` <= ? AND total > 0 GROUP BY club_id";
  logs::Info("getMonthCard:", query, " ", month.first, " ", month.last);
  auto rows = env.main->Select(query, {month.first, month.last});
  if (!rows.ok()) {
    logs::Error("getMonthCard err:", rows.status.message());
    return out;
  }
  for (const auto& row : rows.value) out.card[row.Get("club_id")] = row.Get("card");
  out.ok = true;
  return out;
}

}  // namespace korvane::crontab
