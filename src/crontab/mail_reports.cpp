/*
 * Sends finished CSV texts by mail and builds one such report, which sets each agent's purchases
 * in two successive months side by side. The report runs under the job guard and hands its text to
 * the shared mailing step, whose status becomes the status of the run.
 */
#include "crontab/mail_reports.h"

#include <map>
#include <string>

#include "comm/csv.h"
#include "db/database.h"
#include "logs/logs.h"
#include "tools/dates.h"
#include "tools/mail.h"
#include "tools/report_text.h"

namespace korvane::crontab {

Status MailCsv(tools::MailList list, const std::string& job, const std::string& subject,
               const std::string& file, const std::string& csv, const std::string& body) {
  auto to = tools::ReportRecipients(list, job);
  if (!to.ok()) {
    // A report nobody is set to receive is a settings gap, not a mail fault:
    // nothing is sent and the run still fails, so the gap is seen.
    logs::Waring(job, " 没有收件人:", to.status.message());
    return to.status;
  }
  Status st = tools::SendMailV2(to.value, subject, body, file, csv);
  logs::Info("emailerr:", st.ok() ? "" : st.message());
  if (!st.ok()) logs::Error(job, " 邮件发送失败:", st.message());
  return st;
}

// Without a guard the run ends before any query or mail. The body never keeps the guard, so after
// a failed mail the job can be started again without waiting for the expiry.
Status PayMoney(const Env& env) {
  return Guarded(env, "PayMoney", kGuardExpiry, WithoutGuard::kEndRun, [&]() -> Ending {
    const tools::Window m2 = tools::GetTheMonthBeforeLast(env.today);
    const tools::Window m1 = tools::GetLastMonth(env.today);
    const comm::CsvColumns columns = {"分销商id", "姓名", "电话", m2.first.substr(0, 7) + "月份进货金额",
                                      m1.first.substr(0, 7) + "月份进货金额"};
    std::string csv = comm::CsvHeader(columns);

    auto first = env.main->Select(
        "SELECT p.user_id, IFNULL(u.real_name, '') AS real_name, IFNULL(u.phone, '') AS phone, "
        "SUM(p.money) / 100 AS total FROM pay_log p LEFT JOIN `user` u ON u.id = p.user_id "
        "WHERE p.status = 2 AND p.endtime >= ? AND p.endtime <= ? GROUP BY p.user_id, u.real_name, u.phone",
        {m2.first + " 00:00:00", m2.last + " 23:59:59"});
    // A failed read is logged and the run goes on: here the table keeps its header alone, while a
    // failure of the second read leaves "0" in the last column.
    if (!first.ok()) logs::Error("PayMoney 查询失败:", first.status.message());
    std::map<std::string, std::string> last_month;
    auto second = env.main->Select(
        "SELECT user_id, SUM(money) / 100 AS total FROM pay_log WHERE status = 2 AND endtime >= ? AND endtime <= ? "
        "GROUP BY user_id",
        {m1.first + " 00:00:00", m1.last + " 23:59:59"});
    if (second.ok()) {
      for (const auto& row : second.value) last_month[row.Get("user_id")] = row.Get("total");
    } else {
      logs::Error("PayMoney 查询失败:", second.status.message());
    }
    // The earlier month decides who is listed. An agent found only in the later month gets no
    // line; one missing from the later month gets "0".
    for (const auto& row : first.value) {
      auto m1_total = last_month.find(row.Get("user_id"));
      comm::AppendCsvLine(csv, {row.Get("user_id"), row.Get("real_name"), row.Get("phone"), row.Get("total"),
                           m1_total == last_month.end() ? "0" : m1_total->second});
    }
    return MailCsv(tools::MailList::kMailTo, "PayMoney", "分销商进货金额对比", "PayMoney.csv", csv);
  });
}

}  // namespace korvane::crontab
