#pragma once
// What the daily mailed reports share: the day before the report day, and
// the cloud-log figures, which always cover yesterday of the run whatever
// day a report is run for (the figures tell the morning mail's readers what
// happened the day before).
#include <string>
#include <vector>

#include "cloudlog/client.h"
#include "crontab/frame.h"

namespace korvane::crontab {

// The lines of `store` in the project "vqlogs" from 00:00:00 of the day
// before `env.today` to 00:00:00 of `env.today` (local time) that match
// `query`, at most 10,000 of them. A failed query is logged and gives no
// lines.
std::vector<cloudlog::LogRow> YesterdayLogs(const Env& env, const std::string& store, const std::string& query);

// The text of `key` in `row`; empty when the row lacks it.
std::string LogValue(const cloudlog::LogRow& row, const std::string& key);

}  // namespace korvane::crontab
