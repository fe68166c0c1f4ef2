#pragma once
// What the tests of the sales and stock logs share: the lists fixture with
// the log routes, helpers to read a page and the answers of a refusal or an
// empty result, and the hidden-agent file of the brand rules.
#include <cstdio>
#include <fstream>
#include <string>

#include "agents/lists_fixture.h"
#include "api/web/logs/buy_log.h"
#include "api/web/logs/diamonds_log.h"
#include "api/web/logs/sale_log.h"
#include "api/web/logs/sales_summary.h"
#include "tools/hidden_agents.h"

namespace korvane::api::web {

// The full name of an area code in the loaded region table.
inline std::string Name(const std::string& code) { return configs::Region().Get(code).RegionName; }

// The day three calendar months back, a missing day running over.
inline std::string WindowDay() { return tools::FormatDay(tools::MonthsBackOverflow(tools::LocalToday(), 3)); }
inline std::string DayBefore(const std::string& day) {
  return tools::FormatDay(tools::Day{std::chrono::sys_days(*tools::ParseDay(day)) - std::chrono::days(1)});
}

// The values of one column over the page, joined by ",".
inline std::string Column(const Reply& r, const std::string& column) {
  const comm::Json& datas = r.json["data"]["datas"];
  if (!datas.is_array()) return "null";
  std::string values;
  for (const auto& row : datas) values += (values.empty() ? "" : ",") + row[column].get<std::string>();
  return values;
}

inline std::string EmptyList(bool statistics) {
  return std::string(R"({"err":0,"data":{"total":0,"datas":null)") + (statistics ? R"(,"statistics":null)" : "") +
         R"(},"msg":"数据为空"})";
}
inline std::string RefusedList(const std::string& msg, bool statistics) {
  return std::string(R"({"err":1,"data":{"total":0,"datas":null)") + (statistics ? R"(,"statistics":null)" : "") +
         R"(},"msg":")" + msg + "\"}";
}

class LogsTest : public ListsTest {
 protected:
  void AddRoutes(router::RouterGroup& web) override {
    web.POST("/userbuylog", jwtauth::AdminLogger, UserBuyLog);
    web.ANY("/exportuserbuylog", jwtauth::AdminLogger, ExportUserBuyLog);
    web.POST("/diamondslog", jwtauth::AdminLogger, DiamondsLog);
    web.ANY("/exportdiamondslog", jwtauth::AdminLogger, ExportDiamondsLog);
    web.POST("/usersalelog", jwtauth::AdminLogger, UserSaleLog);
    web.POST("/usersalelog2", jwtauth::AdminLogger, UserSaleLog2);
    web.ANY("/exportusersalelog", jwtauth::AdminLogger, ExportUserSaleLog);
    web.POST("/usersalelogall", jwtauth::AdminLogger, UserSaleLogAll);
    web.POST("/usersalelogallinfo", jwtauth::AdminLogger, UserSaleLogAllInfo);
    web.ANY("/exportsalelogall", jwtauth::AdminLogger, ExportSaleLogAll);
    web.POST("/userregiondiffsalelog", jwtauth::AdminLogger, UserRegionDiffSaleLog);
    web.POST("/userregiondiffsaleloginfo", jwtauth::AdminLogger, UserRegionDiffSaleLogInfo);
    web.ANY("/exportdiffsalelog", jwtauth::AdminLogger, ExportDiffSaleLog);
  }

  void TearDown() override {
    HideAgents("{}");
    ListsTest::TearDown();
  }

  // Replaces the hidden-agent lists with those of `json`.
  static void HideAgents(const std::string& json) {
    const std::string path = ::testing::TempDir() + "hidden_agents_logs.json";
    std::ofstream(path) << json;
    Status st = tools::LoadHiddenAgents(path);
    ASSERT_TRUE(st.ok()) << st.message();
    std::remove(path.c_str());
  }
};

}  // namespace korvane::api::web
