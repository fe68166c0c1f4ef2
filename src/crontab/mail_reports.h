#pragma once
// The mailed CSV reports of the scheduled jobs, each sent to the addresses
// that the setting `mail_to` lists under the job's name.
#include "crontab/frame.h"
#include "utils/status.h"

namespace korvane::crontab {

// Every agent who paid for shop orders in the month before last, with the
// money of that month and of the last month (of `env.today`), mailed as
// "PayMoney.csv".
Status PayMoney(const Env& env);

}  // namespace korvane::crontab
