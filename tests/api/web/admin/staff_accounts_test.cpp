// Staff accounts: creation that the real log-in admits, edits that keep what
// they leave out, blocking, deletion, the list and the read.
#include <string>
#include <vector>

#include "admin_fixture.h"
#include "logs/logs.h"
#include "utils/fd_capture.h"

namespace korvane::api::web {
namespace {

using StaffTest = AdminTest;

// The fields of a valid new account.
httplib::Params NewAccount() {
  // The values are chosen to show what creation does with them: `status` is sent as 0 but stored
  // as 1, and `regions` has an empty entry in the middle that becomes a row of its own.
  return {{"username", "newstaff"},
          {"password", "new-pass1"},
          {"email", "new@example.com"},
          {"type", "1"},
          {"region", "110101"},
          {"regions", "120101,,110100"},
          {"status", "0"},
          {"nickname", "新人"},
          {"give_limit", "30"},
          {"role_id", "2"},
          {"menu_privilege", "agent"}};
}

// The form with `key` set to `value` ("<absent>" removes it).
httplib::Params With(httplib::Params form, const std::string& key, const std::string& value) {
  // Params is a multimap, so emplace alone would leave the old value beside the new one. Erasing a
  // key that is not there does nothing, so this also adds new fields.
  form.erase(key);
  if (value != "<absent>") form.emplace(key, value);
  return form;
}

// The key appears twice in the text, as the field and again in its failed rule; `tag` names the
// rule that refused it.
std::string BindFailure(const std::string& key, const std::string& tag) {
  return RefusedNull("参数错误 err:Key: '" + key + "' Error:Field validation for '" + key + "' failed on the '" +
                 tag + "' tag");
}

// Goes from the creation through the stored rows to a real log-in, so that the hash and the
// regions are also proved by the code that reads them.
TEST_F(StaffTest, CreatedAccountLogsInWithTheRegionRowsWritten) {
  // The base data holds four accounts, so the new one gets id 5.
  EXPECT_EQ(Post("adminadd1", NewAccount()).body, R"({"err":0,"data":{"row":5},"msg":"ok"})");
  EXPECT_EQ(
      Rows("SELECT username, status, nickname, email, region, give_limit, type, role_id, menu_privilege, "
           "password = " +
           StoredHash("'new-pass1'") + " FROM admin WHERE id = 5"),
      "newstaff|1|新人|new@example.com|110101|30|1|2|agent|1|\n");
  // "120101,,110100" is split at each comma and gives three rows, the empty one included, in the
  // order sent.
  EXPECT_EQ(Rows("SELECT region FROM admin_regions WHERE admin_id = 5"), "120101|\n|\n110100|\n");

  AdminReply login = Login("newstaff", "new-pass1");
  ASSERT_EQ(login.json["err"], 0) << login.body;
  auto [claims, st] = jwtauth::VerifyAction(login.json["data"]["token"].get<std::string>());
  ASSERT_TRUE(st.ok()) << st.message();
  // The token lists the region rows first and the account's own region, 110101, after them.
  EXPECT_EQ(claims.RegionArr, (std::vector<std::string>{"120101", "", "110100", "110101"}));
  EXPECT_EQ(claims.UserType, 1);
}

TEST_F(StaffTest, CreationRefusalsWriteNothing) {
  // Each case is the valid form with something wrong in it, or the valid form sent by a staff type
  // that may not create accounts.
  struct Case {
    httplib::Params form;
    int64_t staff_type;
    std::string body;
  };
  // Lengths are counted in characters: "密码" is six bytes in UTF-8 but only two characters, and is
  // too short. An absent type fails the list of allowed values, not a required rule. When both the
  // name and the address are taken, the address is reported.
  const std::vector<Case> cases = {
      {With(NewAccount(), "username", "abc"), 9999, BindFailure("username", "min")},
      {With(NewAccount(), "username", std::string(21, 'u')), 9999, BindFailure("username", "max")},
      {With(NewAccount(), "password", "12345"), 9999, BindFailure("password", "min")},
      {With(NewAccount(), "password", "密码"), 9999, BindFailure("password", "min")},
      {With(NewAccount(), "password", "一二三四五六七八九十一二三四五六七八九十一"), 9999,
       BindFailure("password", "max")},
      {With(NewAccount(), "type", "5"), 9999, BindFailure("type", "oneof")},
      {With(NewAccount(), "type", "<absent>"), 9999, BindFailure("type", "oneof")},
      {With(NewAccount(), "email", "not-mail"), 9999, BindFailure("email", "email")},
      {With(NewAccount(), "email", "c7@example.com"), 9999, RefusedNull("邮箱已被占用")},
      {With(NewAccount(), "username", "city7"), 9999, RefusedNull("用户名已被占用")},
      {With(With(NewAccount(), "username", "city7"), "email", "c7@example.com"), 9999,
       RefusedNull("邮箱已被占用")},
      // Taken under the columns' collation though not byte for byte: the
      // unique keys refuse them.
      {With(NewAccount(), "username", "CITY7"), 9999, RefusedNull("用户名已被占用")},
      {With(NewAccount(), "email", "C7@Example.com"), 9999, RefusedNull("邮箱已被占用")},
      {NewAccount(), 1, RefusedNull("权限不足")},
      {NewAccount(), 4, RefusedNull("权限不足")},
      {NewAccount(), 9998, RefusedNull("权限不足")},
  };
  // Taken once and compared after each case, so a write shows up at the case that made it.
  const std::string before = Snapshot();
  for (const Case& tc : cases) {
    // The message reads the name from the form, so each case must keep a `username`.
    EXPECT_EQ(Post("adminadd1", tc.form, tc.staff_type).body, tc.body)
        << tc.form.find("username")->second << " " << tc.staff_type;
    EXPECT_EQ(Snapshot(), before);
  }
}

TEST_F(StaffTest, AccountAndRegionRowsCommitTogether) {
  RefuseRegionCode();
  const std::string before = Snapshot();
  // The first code is accepted and the second refused, so the failure comes when part of the work
  // is already done; the account and the first region must go with it.
  EXPECT_EQ(Post("adminadd1", With(NewAccount(), "regions", "120101,fail")).body, RefusedNull("添加失败"));
  EXPECT_EQ(Snapshot(), before);
  // The same answer as for a name that never existed.
  EXPECT_EQ(Login("newstaff", "new-pass1").json["msg"], "用户名或密码错误");
}

TEST_F(StaffTest, PartialEditKeepsWhatItLeavesOut) {
  // The other accounts' rows, to show that the edit reaches the one id only.
  const std::string untouched = Rows("SELECT * FROM admin WHERE id <> 2 ORDER BY id");
  // "debug" repeats the form as it was read, with zeros and empty strings for what was not sent.
  // Those are not the stored values: type reads 0 here, while the row keeps 1.
  EXPECT_EQ(
      Post("adminset1", {{"id", "2"}, {"email", "c7@example.com"}, {"nickname", "新名"}, {"regions", ""}})
          .body,
      R"({"err":0,"data":{"row":{},"debug":{"id":"2","password":"","status":0,"nickname":"新名",)"
      R"("email":"c7@example.com","phone":"","region":0,"give_limit":0,"remark":"","closure_cause":"",)"
      R"("type":0,"open_union":0,"deduction":0,"regions":"","menu_privilege":"","role_id":0}},"msg":"ok"})");
  EXPECT_EQ(Rows("SELECT nickname, type, status, give_limit, region, phone, remark, menu_privilege, role_id, "
                 "open_union FROM admin WHERE id = 2"),
            "新名|1|1|50|110101|13800000002|r2|agent,club|2|1|\n");
  // An empty `regions` leaves the rows alone; it does not clear them.
  EXPECT_EQ(Rows("SELECT region FROM admin_regions WHERE admin_id = 2"), "120101|\n110100|\n");
  EXPECT_EQ(Rows("SELECT * FROM admin WHERE id <> 2 ORDER BY id"), untouched);
  EXPECT_EQ(Login("city7", "city-pass").json["err"], 0) << "an absent password keeps the stored one";

  // The same with an empty password and the JSON body of the page.
  auto res = loopback_->client().Post("/api/web/adminset1", httplib::Headers{{"token", Token(9999)}},
                                      R"({"id":"2","email":"c7@example.com","password":"","give_limit":0})",
                                      "application/json");
  ASSERT_TRUE(res);
  EXPECT_EQ(comm::Json::parse(res->body)["err"], 0) << res->body;
  // Being sent is what counts, not the value: the explicit 0 replaces the limit of 50, while the
  // absent type stays 1.
  EXPECT_EQ(Rows("SELECT give_limit, type FROM admin WHERE id = 2"), "0|1|\n");
  EXPECT_EQ(Login("city7", "city-pass").json["err"], 0);
}

TEST_F(StaffTest, FullEditReplacesRegionsAndPassword) {
  // Six characters, 18 bytes: just long enough, as characters are what is counted.
  const std::string password = "六个汉字密码";
  EXPECT_EQ(Post("adminset1", {{"id", "2"},
                               {"email", "c7new@example.com"},
                               {"password", password},
                               {"status", "1"},
                               {"type", "9998"},
                               {"deduction", "1"},
                               {"regions", "110101,,120100"}})
                .json["err"],
            0);
  EXPECT_EQ(Rows("SELECT email, type, deduction, password = " + StoredHash("'" + password + "'") +
                 " FROM admin WHERE id = 2"),
            "c7new@example.com|9998|1|1|\n");
  // The new list replaces the old rows instead of adding to them; 120101 is gone, and the empty
  // entry is kept as a row.
  EXPECT_EQ(Rows("SELECT region FROM admin_regions WHERE admin_id = 2"), "110101|\n|\n120100|\n");
  // The old password must stop working, and the new one must work in the log-in as well as match
  // in the table.
  EXPECT_EQ(Login("city7", "city-pass").json["msg"], "用户名或密码错误");
  EXPECT_EQ(Login("city7", password).json["err"], 0);
}

TEST_F(StaffTest, EditFailingAfterTheUpdateLeavesAccountAndRegionsAsTheyWere) {
  // Has the database refuse the code "fail" used below, at a point where the account's own update
  // has already run.
  RefuseRegionCode();
  const std::string before = Snapshot();
  // The nickname and the type differ from the stored ones, so an update left behind would show in
  // the snapshot.
  EXPECT_EQ(Post("adminset1", {{"id", "2"},
                               {"email", "c7@example.com"},
                               {"nickname", "X"},
                               {"type", "9999"},
                               {"regions", "110101,fail"}})
                .body,
            RefusedNull("修改失败!"));
  EXPECT_EQ(Snapshot(), before);
}

TEST_F(StaffTest, EditRefusalsChangeNothing) {
  // Starts from an edit that would be accepted and changes one field, so each refusal has a single
  // cause.
  auto edit = [](const std::string& key, const std::string& value) {
    return With({{"id", "2"}, {"email", "c7@example.com"}, {"nickname", "X"}}, key, value);
  };
  struct Case {
    httplib::Params form;
    int64_t staff_type;
    std::string body;
  };
  const std::vector<Case> cases = {
      {edit("password", "密码"), 9999, RefusedNull("密码长度不得小于6位")},
      {edit("password", "12345"), 9999, RefusedNull("密码长度不得小于6位")},
      {edit("password", "一二三四五六七八九十一二三四五六七八九十一"), 9999, BindFailure("password", "max")},
      {edit("type", "5"), 9999, BindFailure("type", "oneof")},
      {edit("email", "boss@example.com"), 9999, RefusedNull("邮箱已被占用")},
      {edit("email", "BOSS@example.com"), 9999, RefusedNull("邮箱已被占用")},
      {edit("email", "<absent>"), 9999, BindFailure("email", "required")},
      {edit("id", ""), 9999, BindFailure("id", "required")},
      {edit("id", "abc"), 9999, BindFailure("id", "numeric")},
      {edit("id", "1 OR 1=1"), 9999, BindFailure("id", "numeric")},
      {edit("id", "0"), 9999, BindFailure("id", "numeric")},
      {With(edit("id", "99"), "email", "nobody@example.com"), 9999, RefusedNull("数据不存在")},
      {edit("id", "2"), 1, RefusedNull("权限不足")},
      {edit("id", "2"), 4, RefusedNull("权限不足")},
      {edit("id", "2"), 9998, RefusedNull("权限不足")},
  };
  const std::string before = Snapshot();
  for (const Case& tc : cases) {
    EXPECT_EQ(Post("adminset1", tc.form, tc.staff_type).body, tc.body) << tc.body;
    EXPECT_EQ(Snapshot(), before);
  }
  // Region rows must not be written for an account that does not exist.
  EXPECT_EQ(Rows("SELECT COUNT(*) FROM admin_regions WHERE admin_id = 99"), "0|\n");
}

TEST_F(StaffTest, BlockedAccountIsRefusedAtLogInAndDeletionTakesItsRegions) {
  // The data is the number of accounts changed.
  EXPECT_EQ(Post("managestatus", {{"id", "2"}, {"status", "0"}}).body, R"({"err":0,"data":1,"msg":"ok"})");
  // The password is right, so the refusal comes from the status alone.
  EXPECT_EQ(Login("city7", "city-pass").json["msg"], "账号已被封停");
  EXPECT_EQ(Post("managestatus", {{"id", "2"}, {"status", "1"}}).json["data"], 1);
  EXPECT_EQ(Login("city7", "city-pass").json["err"], 0);

  EXPECT_EQ(Post("delmanage", {{"id", "2"}}).body, R"({"err":0,"data":1,"msg":"ok"})");
  EXPECT_EQ(Rows("SELECT COUNT(*) FROM admin WHERE id = 2"), "0|\n");
  // Only account 2 has region rows in the base data, so the whole table is empty once they go.
  EXPECT_EQ(Rows("SELECT COUNT(*) FROM admin_regions"), "0|\n");
  EXPECT_EQ(Login("city7", "city-pass").json["msg"], "用户名或密码错误");
  // Deleting again is no error; it reports 0 rows.
  EXPECT_EQ(Post("delmanage", {{"id", "2"}}).body, R"({"err":0,"data":0,"msg":"ok"})");
}

TEST_F(StaffTest, BadIdsAndStaffTypesOfTheReadStatusAndDelete) {
  const std::string before = Snapshot();
  // The three routes share one rule for ids and staff types, so each goes through the same list.
  // `status` is sent valid throughout, so that it never causes the refusal.
  for (const char* route : {"admininfo", "managestatus", "delmanage"}) {
    for (const char* id : {"", "0", "abc", "1 OR 1=1", "-2"}) {
      EXPECT_EQ(Post(route, {{"id", id}, {"status", "0"}}).body, RefusedNull("参数错误")) << route << " " << id;
    }
    // The id left out altogether is refused like an empty one.
    EXPECT_EQ(Post(route, {{"status", "0"}}).body, RefusedNull("参数错误")) << route;
    for (int64_t type : {1, 4, 9998})
      EXPECT_EQ(Post(route, {{"id", "2"}, {"status", "0"}}, type).body, RefusedNull("权限不足")) << route << type;
  }
  EXPECT_EQ(Post("managestatus", {{"id", "2"}, {"status", "abc"}}).body, RefusedNull("参数错误"));
  // An empty status is refused and not read as 0, which would block the account.
  EXPECT_EQ(Post("managestatus", {{"id", "2"}, {"status", ""}}).body, RefusedNull("参数错误"));
  EXPECT_EQ(Snapshot(), before);
}

TEST_F(StaffTest, ListLeavesOutType4AndPasswordsAndNamesRegionsAndAddresses) {
  AdminReply all = Post("adminlist", {});
  ASSERT_EQ(all.json["err"], 0) << all.body;
  // A reference into `all`, which must live as long as the rows are used.
  const comm::Json& rows = all.json["data"]["data"];
  // Four accounts are stored; the one of type 4 is left out.
  ASSERT_EQ(rows.size(), 3u) << all.body;
  // The list answers numbers as strings and makes values readable: the address as a dotted quad,
  // the region as its code followed by the names down to the district.
  EXPECT_EQ(rows[1],
            comm::Json::parse(R"({"closure_cause":"","create_time":"2024-01-02 08:00:00","deduction":"0",)"
                              R"("email":"c7@example.com","give_limit":"50","id":"2",)"
                              R"("last_login_ip":"192.168.1.1","last_login_time":"2024-05-01 09:30:00",)"
                              R"("menu_privilege":"agent,club","nickname":"城市","open_union":"1",)"
                              R"("phone":"13800000002","region":"[110101]北京市-市辖区-东城区",)"
                              R"("remark":"r2","role_id":"2","status":"1","token_time":"",)"
                              R"("type":"1","username":"city7"})"));
  // Region 0 stands for everywhere; a code not in the region map, such as 999999 below, keeps its
  // number with no name after it.
  EXPECT_EQ(rows[0]["region"], "[0]全部");
  EXPECT_EQ(rows[0]["last_login_ip"], "0.0.0.0");
  EXPECT_EQ(rows[2]["region"], "[999999]");
  EXPECT_EQ(rows[2]["last_login_ip"], "1.2.3.4");
  EXPECT_EQ(all.body.find("password"), std::string::npos);

  // Joins the listed names, each followed by a space, so one comparison checks which accounts
  // matched, how many, and in what order.
  auto usernames = [this](const httplib::Params& form) {
    const AdminReply reply = Post("adminlist", form);
    std::string names;
    for (const auto& row : reply.json["data"]["data"]) names += row["username"].get<std::string>() + " ";
    return names;
  };
  EXPECT_EQ(usernames({{"username", "ity"}}), "city7 ");
  EXPECT_EQ(usernames({{"nickname", "全"}}), "nation ");
  // Both filters must hold: "nation" has an "o" too, but not the nickname.
  EXPECT_EQ(usernames({{"username", "o"}, {"nickname", "老"}}), "boss ");
  EXPECT_EQ(usernames({{"username", "%"}}), "") << "a % in the filter is a plain character";
  EXPECT_EQ(usernames({{"username", "clerk"}}), "") << "type 4 accounts are never listed";

  // Type 4 is sent back to the log-in with err 2, unlike the other refused types.
  EXPECT_EQ(Post("adminlist", {}, 4).body, R"({"err":2,"data":null,"msg":"返回登录"})");
  EXPECT_EQ(Post("adminlist", {}, 1).body, RefusedNull("权限不足"));
  EXPECT_EQ(Post("adminlist", {}, 9998).body, RefusedNull("权限不足"));
}

TEST_F(StaffTest, NoAnswerCarriesAStoredTokenOrPassword) {
  // Gives each account a token of its own, so that a leak from any row could be recognised.
  database_->Run("UPDATE admin SET token = CONCAT('stored-token-', id), token_time = '2024-06-01 00:00:00'");
  std::vector<std::string> secrets;
  for (const auto& row : database_->Query("SELECT token, password FROM admin")) {
    secrets.insert(secrets.end(), row.begin(), row.end());
  }
  // Four accounts with two values each. None may be empty, because an empty string is found in
  // every text.
  ASSERT_EQ(secrets.size(), 8u);
  // The unfiltered list has to stay first; the field checks at the end read replies[0].
  std::vector<AdminReply> replies = {Post("adminlist", {}), Post("adminlist", {{"username", "city"}})};
  for (const char* id : {"1", "2", "4"}) replies.push_back(Post("admininfo", {{"id", id}}));
  // Sets the password the account already has, so the hash collected above still matches the
  // stored one.
  replies.push_back(Post("adminset1", {{"id", "2"}, {"email", "c7@example.com"}, {"password", "city-pass"}}));
  for (const AdminReply& reply : replies) {
    // A refusal would hold no secret either, so each answer must be a success for the search to
    // mean anything.
    ASSERT_EQ(reply.json["err"], 0) << reply.body;
    for (const std::string& secret : secrets)
      EXPECT_EQ(reply.body.find(secret), std::string::npos) << reply.body;
  }
  for (const comm::Json& row : replies[0].json["data"]["data"]) {
    EXPECT_FALSE(row.contains("token")) << row.dump();
    EXPECT_FALSE(row.contains("password")) << row.dump();
    // The token's time may be shown, only the token itself may not.
    EXPECT_EQ(row["token_time"], "2024-06-01 00:00:00");
  }
}

TEST_F(StaffTest, ReadAnswersTheAccountRecordInItsKeyOrder) {
  EXPECT_EQ(
      Post("admininfo", {{"id", "2"}}).body,
      R"({"err":0,"data":{"id":2,"username":"city7","password":"","status":1,"nickname":"城市",)"
      R"("email":"c7@example.com","phone":"13800000002","region":110101,"give_limit":50,"remark":"r2",)"
      R"("last_login_time":"","last_login_ip":0,"create_time":"","token":"","closure_cause":"","type":1,)"
      R"("open_union":1,"deduction":0,"token_time":"","menu_privilege":"agent,club",)"
      R"("regions":["120101","110100"],"menu_privileges":["agent","club"],"role_id":2},"msg":"ok"})");
  AdminReply nation = Post("admininfo", {{"id", "4"}});
  // No region rows give an empty array, while an empty menu text is split into one empty entry.
  EXPECT_EQ(nation.json["data"]["regions"], comm::Json::array());
  EXPECT_EQ(nation.json["data"]["menu_privileges"], comm::Json::array({""}));
  EXPECT_EQ(nation.json["data"]["closure_cause"], "x");
  EXPECT_EQ(Post("admininfo", {{"id", "99"}}).body, RefusedNull("数据不存在"));
}

// The creation is logged field by field, the phone masked.
TEST_F(StaffTest, CreationLogLineMasksThePhone) {
  logs::Init("", "", logs::kInf, false);
  testsupport::FdCapture out(1);
  // The valid form has no phone, so With adds one here.
  ASSERT_EQ(Post("adminadd1", With(NewAccount(), "phone", "13912349876")).json["err"], 0);
  const std::string text = out.Stop();
  EXPECT_EQ(text.find("13912349876"), std::string::npos) << text;
  EXPECT_NE(text.find(R"("phone":"*********")"), std::string::npos) << text;
  // The mask is for the log alone; the number is stored whole.
  EXPECT_EQ(Rows("SELECT phone FROM admin WHERE username = 'newstaff'"), "13912349876|\n");
}

}  // namespace
}  // namespace korvane::api::web
