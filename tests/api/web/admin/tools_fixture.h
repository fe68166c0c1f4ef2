#pragma once
// What the back-office tool tests share: a main database of their own with
// the staff seed and regions, a record database of their own, staff tokens
// and one form POST. Each test class adds its routes and settings.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "api/web/admin/admin_fixture.h"
#include "configs/stores.h"

namespace korvane::api::web {

class ToolsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    admin_test_now = kAdminNow;
    jwtauth::SetClock(AdminTestNow);
    auto conf = std::make_shared<configs::Config>();
    conf->StaffTokenKey = "staff-key";
    main_ = std::make_unique<testsupport::FreshMysqlDatabase>("agent");
    zhanji_ = std::make_unique<testsupport::FreshMysqlDatabase>("zhanji");
    main_->Run(AdminSeed());
    const configs::Mysql local{.Addr = testsupport::MysqlAddr(),
                               .Username = testsupport::MysqlUser(),
                               .Password = testsupport::MysqlPassword(),
                               .Database = main_->Name(),
                               .MaxOpen = 4,
                               .MaxIdle = 1};
    conf->Mysql = conf->Main = local;
    conf->ZhanJi = local;
    Configure(*conf);
    configs::ReplaceConf(conf);
    ASSERT_TRUE(configs::InitMysql(*conf).ok());
    db::MysqlOptions records{testsupport::MysqlUser(), testsupport::MysqlPassword(), testsupport::MysqlAddr(),
                             zhanji_->Name(), 0, 1};
    auto [zhanji, st] = db::OpenMysql(records);
    ASSERT_TRUE(st.ok()) << st.message();
    configs::SetZhanJidb(zhanji);

    auto web = engine_.Group("/api/web/");
    AddRoutes(web);
    loopback_ = std::make_unique<testsupport::Loopback>(engine_);
  }

  void TearDown() override {
    loopback_.reset();
    configs::ReplaceConf(std::make_shared<configs::Config>());
    db::SetObj(db::Unopened("mysql"));
    configs::SetZhanJidb(db::Unopened("zhanji"));
    jwtauth::SetClock(nullptr);
  }

  virtual void AddRoutes(router::RouterGroup& web) = 0;
  virtual void Configure(configs::Config&) {}

  // One form POST with a staff token of `type` (none when type is 0).
  AdminReply Post(const std::string& route, const httplib::Params& form, int64_t type = 9999) {
    return AdminPost(loopback_->client(), route, form, type);
  }

  std::unique_ptr<testsupport::FreshMysqlDatabase> main_;
  std::unique_ptr<testsupport::FreshMysqlDatabase> zhanji_;
  router::Engine engine_;
  std::unique_ptr<testsupport::Loopback> loopback_;
};

}  // namespace korvane::api::web
