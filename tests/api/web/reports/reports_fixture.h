#pragma once
// What the tests of the audit and income figures share: the lists fixture
// (a main database of its own, settings, staff tokens, loopback routes) with
// a third province, the routes of these reports and a ClickHouse database of
// its own holding op_card.
#include <memory>
#include <string>

#include "agents/lists_fixture.h"
#include "api/web/agents/rebate_list.h"
#include "api/web/reports/audit_ledger.h"
#include "api/web/reports/income.h"
#include "api/web/reports/region_statistics.h"
#include "configs/stores.h"
#include "support/clickhouse_db.h"

namespace korvane::api::web {

class ReportsTest : public ListsTest {
 protected:
  void SetUp() override {
    ListsTest::SetUp();
    Run("INSERT INTO province (province_id, name) VALUES (220000, '吉林省');"
        "INSERT INTO city (city_id, parent_id, name) VALUES (220100, 220000, '长春市');"
        "INSERT INTO area (area_id, parent_id, name) VALUES (220112, 220100, '双阳区')");
    configs::LoadRegions(*db_);
    UseClickHouse(ck_->Name());
  }
  void TearDown() override {
    UseClickHouse("");
    ListsTest::TearDown();
  }

  void AddRoutes(router::RouterGroup& web) override {
    web.ANY("/auditdata", jwtauth::AdminLogger, AuditData);
    web.ANY("/mzauditdata", jwtauth::AdminLogger, MzAuditData);
    web.POST("/regionstatistics", jwtauth::AdminLogger, RegionStatistics);
    web.POST("/getmapdata", jwtauth::AdminLogger, GetMapData);
    web.ANY("/getRegionTotal", jwtauth::AdminLogger, GetRegionTotal);
    web.ANY("/getCityTotal", jwtauth::AdminLogger, GetCityTotal);
    web.GET("/getmonthmoney", jwtauth::AdminLogger, GetMonthData);
    web.ANY("/test", jwtauth::AdminLogger, korvane::api::web::Test);
  }

  // Points configs::ClickHousedb() at `database` ("": the unopened handle's
  // stand-in, a database that does not exist).
  static void UseClickHouse(const std::string& database) {
    configs::Config conf;
    conf.Clickhouse.Host = testsupport::ClickHouseAddr();
    conf.Clickhouse.Database = database.empty() ? "t_ck_missing_database" : database;
    configs::initClickHouse(conf);
  }

  void Ck(const std::string& sql) const { ck_->Run(sql); }

  std::unique_ptr<testsupport::FreshClickHouseDatabase> ck_ =
      std::make_unique<testsupport::FreshClickHouseDatabase>(std::vector<std::string>{"op_card.sql"});
};

}  // namespace korvane::api::web
