// Roles, which only type 9999 writes, and the menu catalogue of the settings.
#include <string>

#include "admin_fixture.h"
#include "comm/envelope.h"

namespace korvane::api::web {
namespace {

// Works on the two roles the base fixture's data holds, "all" and "city". The menu catalogue comes
// from the settings instead, so tests change it with SetMenu and not through the database.
class RoleTest : public AdminTest {
 protected:
  void Configure(configs::Config& conf) override {
    // Kept apart from the entries, so that a catalogue set but empty can be told from one that is
    // not set. The keys are added out of order to show that the answer sorts them.
    conf.MenuPrivilege.present = true;
    conf.MenuPrivilege["order"] = "订单";
    conf.MenuPrivilege["agent"] = "代理<管理>";
    conf.MenuPrivilege["club"] = "俱乐部";
  }

  // Swaps in a changed copy of the settings, leaving the present object as it is.
  void SetMenu(const configs::PresentTextMap& menu) {
    auto conf = std::make_shared<configs::Config>(*configs::Conf());
    conf->MenuPrivilege = menu;
    configs::ReplaceConf(conf);
  }
};

TEST_F(RoleTest, ListSaveAndEdit) {
  EXPECT_EQ(Post("admin_role/list", {}, 1).body,
            R"({"err":0,"data":[{"id":"1","name":"all","permissions":"p1,p2","super":"1"},)"
            R"({"id":"2","name":"city","permissions":"p1","super":""}],"msg":"ok"})");

  EXPECT_EQ(Post("admin_role/save", {{"name", "审核"}, {"permissions", "p3,p4"}, {"super", "0"}}).body,
            R"({"err":0,"data":null,"msg":"ok"})");
  EXPECT_EQ(Rows("SELECT id, name, permissions, super FROM admin_role WHERE id = 3"), "3|审核|p3,p4|0|\n");

  // An empty `permissions` is written as sent and takes the role's keys away; it does not mean
  // "leave as it is".
  EXPECT_EQ(Post("admin_role/edit", {{"id", "2"}, {"name", "city2"}, {"permissions", ""}}).body,
            R"({"err":0,"data":null,"msg":"ok"})");
  EXPECT_EQ(Rows("SELECT name, permissions, super FROM admin_role WHERE id = 2"), "city2|||\n");
  // The log-in hands the role's keys to the page: none now.
  EXPECT_EQ(Login("city7", "city-pass").json["data"]["user_roles"], comm::Json::array({""}));

  // An id without a row is answered as success too.
  EXPECT_EQ(Post("admin_role/edit", {{"id", "99"}, {"name", "none"}}).body,
            R"({"err":0,"data":null,"msg":"ok"})");
}

TEST_F(RoleTest, OnlyType9999WritesAndBadRequestsWriteNothing) {
  // Compared once at the end, so it covers all the refused writes above it.
  const std::string before = Snapshot();
  for (int64_t type : {1, 4, 9998}) {
    EXPECT_EQ(Post("admin_role/save", {{"name", "mine"}, {"permissions", "all"}}, type).body,
              RefusedNull("权限不足"));
    EXPECT_EQ(Post("admin_role/edit", {{"id", "2"}, {"name", "mine"}, {"permissions", "all"}}, type).body,
              RefusedNull("权限不足"));
  }
  EXPECT_EQ(
      Post("admin_role/save", {{"permissions", "p"}}).body,
      RefusedNull("参数错误 err:Key: 'name' Error:Field validation for 'name' failed on the 'required' tag"));
  // Zero counts as a missing id.
  EXPECT_EQ(Post("admin_role/edit", {{"id", "0"}, {"name", "x"}}).body,
            RefusedNull("参数错误 err:Key: 'id' Error:Field validation for 'id' failed on the 'required' tag"));
  // Looks only at the start of the message: rfind with position 0 can match nowhere else.
  EXPECT_EQ(Post("admin_role/edit", {{"id", "1 OR 1=1"}, {"name", "x"}})
                .json["msg"]
                .get<std::string>()
                .rfind("参数错误 err:", 0),
            0u);
  EXPECT_EQ(Snapshot(), before);
}

TEST_F(RoleTest, FailedWritesAndReadsAreNotAnsweredAsSuccess) {
  // Makes each statement on the table fail in the database, which must reach the caller as an
  // error and not as an empty list or an "ok".
  database_->Run("DROP TABLE admin_role");
  EXPECT_EQ(Post("admin_role/save", {{"name", "x"}}).body, RefusedNull("保存失败"));
  EXPECT_EQ(Post("admin_role/edit", {{"id", "1"}, {"name", "x"}}).body, RefusedNull("保存失败"));
  EXPECT_EQ(Post("admin_role/list", {}).body, RefusedNull("查询失败"));
}

TEST_F(RoleTest, MenuCatalogueIsOneObjectInAscendingKeyOrder) {
  EXPECT_EQ(Post("getmenuprivilege", {}, 1).body,
            R"({"err":0,"data":{"agent":"代理\u003c管理\u003e","club":"俱乐部","order":"订单"},"msg":"ok"})");
  // Set but without entries answers an empty object; the default-made map below, whose flag is not
  // set, answers null.
  configs::PresentTextMap empty;
  empty.present = true;
  SetMenu(empty);
  EXPECT_EQ(Post("getmenuprivilege", {}, 4).body, R"({"err":0,"data":{},"msg":"ok"})");
  SetMenu({});
  EXPECT_EQ(Post("getmenuprivilege", {}).body, R"({"err":0,"data":null,"msg":"ok"})");
}

// Behind the middleware the claims are always there; a token that expires in
// between still gets an answer, never an empty body.
TEST_F(RoleTest, HandlersReadingClaimsAnswerTokenErrWithoutThem) {
  // An engine without the middleware, so the handlers meet requests for which no claims were
  // stored.
  router::Engine bare;
  bare.POST("/getmenuprivilege", GetMenuPrivilege);
  bare.POST("/save", RoleSave);
  testsupport::Loopback server(bare);
  const std::string token_err = R"({"err":2,"data":null,"msg":"token err"})";
  // One request has a token that cannot be verified, the one below none at all; both get the same
  // answer.
  auto menu =
      server.client().Post("/getmenuprivilege", httplib::Headers{{"token", "broken"}}, "", "text/plain");
  // The result is empty when no answer arrived, so it is checked before it is dereferenced.
  ASSERT_TRUE(menu);
  EXPECT_EQ(menu->body, token_err);
  auto save = server.client().Post("/save", httplib::Params{{"name", "x"}});
  ASSERT_TRUE(save);
  EXPECT_EQ(save->body, token_err);
}

}  // namespace
}  // namespace korvane::api::web
