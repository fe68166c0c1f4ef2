#pragma once
// The service's store handles, opened from the settings at start-up and
// again after each settings reload. Every handle is published by one atomic
// swap: a request takes it once and keeps using it, whatever a reload does.
// Before the first opening each handle fails every operation.
#include <memory>
#include <string>

#include "cloudlog/client.h"
#include "configs/config.h"
#include "db/database.h"
#include "db/redis.h"
#include "utils/status.h"

namespace korvane::configs {

std::shared_ptr<db::Database> Maindb();
std::shared_ptr<db::Database> ZhanJidb();
// The record handle replaced as it stands: for tests that keep their record
// tables in a database of their own (the opening always names "zhanji").
void SetZhanJidb(std::shared_ptr<db::Database> db);
std::shared_ptr<db::Database> ClickHousedb();
std::shared_ptr<db::Database> ClickHouseLogdb();
// The other card platform's server (section `fenrod`); failing every
// statement while that section is not configured.
std::shared_ptr<db::Database> Fenroddb();
std::shared_ptr<db::Redis> Rds();

// The cloud log service client of section `logs`; making it contacts no one.
std::shared_ptr<cloudlog::Client> LogClient();

// All openings in their fixed order: cloud log client, MySQL with the region
// table, the other platform's MySQL, Redis, ClickHousedb, ClickHouseLogdb.
// Failures are logged.
void OpenStores(const Config& conf);

void initLogService(const Config& conf);
// `mysql` (db::Obj, then the region table from it), `zhanji`, `main`. Each
// pool is published even when its ping failed; the first error is returned.
Status InitMysql(const Config& conf);
// `fenrod`; an empty address leaves a handle that fails every statement.
void initFenrod(const Config& conf);
void initRedis(const Config& conf);
void initClickHouse(const Config& conf);
void initClickHouseLog(const Config& conf);

}  // namespace korvane::configs
