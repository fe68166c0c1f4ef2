#pragma once
// The mailed CSV reports of the scheduled jobs, each sent to the addresses
// that the job's recipients setting (`mail_to` or `report_mail`) lists under
// the job's name.
#include <string>

#include "crontab/frame.h"
#include "tools/report_text.h"
#include "utils/status.h"

namespace korvane::crontab {

// Mails `csv` as the attachment `file`, with `body` (empty unless given), to
// the list that `list` holds under `job`, and logs "emailerr:" with the
// outcome. A list without the job's key, or a mail that fails, is the run's
// failure.
Status MailCsv(tools::MailList list, const std::string& job, const std::string& subject,
               const std::string& file, const std::string& csv, const std::string& body = "");

// Every agent who paid for shop orders in the month before last, with the
// money of that month and of the last month (of `env.today`), mailed as
// "PayMoney.csv".
Status PayMoney(const Env& env);

}  // namespace korvane::crontab
