#pragma once
// The monthly audit ledger of room cards and club cards: for each month the
// opening and closing stock of the agents and of the clubs from the daily
// snapshots, the month's movements by kind, the recomputed closing stock and
// its difference from the recorded one, beside the month's shop takings.
#include <map>
#include <string>
#include <vector>

#include "router/context.h"
#include "utils/status.h"

namespace korvane::api::web {

// Month key ("YYYY-MM") to label to figure (a text as the store gave it).
using MonthFigures = std::map<std::string, std::map<std::string, std::string>>;
// Day ("YYYY-MM-DD") to a snapshot's summed stock.
using DaySums = std::map<std::string, std::string>;

// The gathering steps, over the period date_from <= t < date_to (two days
// already checked). Each query failure is returned, never a partial result.
std::vector<std::string> getTimeSection(const std::string& date_from, const std::string& date_to);
Result<DaySums> getUserMoney300Count(const std::vector<std::string>& days);
Result<DaySums> dbSnapshotFriendsCard(const std::vector<std::string>& days);
Result<MonthFigures> getCardLog(const std::string& date_from, const std::string& date_to);
Result<MonthFigures> dbPaySearch(const std::string& date_from, const std::string& date_to);
Result<MonthFigures> dbClubSearch(const std::string& date_from, const std::string& date_to);

// ANY /api/web/auditdata (behind AdminLogger, company staff only): the
// ledger as the plain-text download "审计数据导出.txt", when `export` is 1.
void AuditData(router::Context& c);

// ANY /api/web/mzauditdata (behind AdminLogger, company staff only): one
// month's summary of the ledger as a flat JSON object of texts.
void MzAuditData(router::Context& c);

}  // namespace korvane::api::web
