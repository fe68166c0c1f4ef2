// The player club-order relay against a loopback statistics service.
#include <string>
#include <vector>

#include "utils/utils.h"
#include "views_fixture.h"

namespace korvane::api::web {
namespace {

using nlohmann::json;

// Relays a player's order query to a loopback statistics service and checks both directions: the
// body posted and the answer written back. Tests set the service's reply and status first, then
// ask, then read the recorded requests. This list holds the keys of an order row in the order they
// must be written, including keys the service left out of its reply. Refused fields and regions
// have to be caught before anything is posted.
const std::vector<std::string> kRowKeys = {
    "date",          "vip_prop",      "data",           "before",         "reg_appid",     "goodstag",
    "source",        "starttime",     "type",           "userid",         "product_id",    "from",
    "id",            "tag",           "pay_stage",      "app_id",         "third_type",    "transaction_id",
    "source_app_id", "third_user_id", "reg_channelid",  "ip",             "task_hlv",      "version",
    "roomtype",      "order_api_version", "data_value", "region",         "vip_level",     "channel_id",
    "ext_type",      "order_id",      "status",         "room_id",        "goodsname",     "platform",
    "devicecode",    "prop",          "after",          "attr",           "reg_productid", "game_id",
    "version_grade", "__topic__",     "endtime",        "is_debug",       "money",         "dataid",
    "response",      "platform_id",   "updatetime",     "in_real_game"};

class OrderRelay : public ClubViewsTest {
 protected:
  json Ask(const std::string& form, const ViewStaff& staff = {}) {
    return Post("/api/web/game-user-order-club", form, staff);
  }
  // Reads the latest request, so earlier ones need no clearing. With no request it gives a null
  // value, and an unreadable body gives a discarded one instead of throwing.
  json Sent() const {
    const auto requests = cs_.Requests();
    return requests.empty() ? json() : json::parse(requests.back().body, nullptr, false);
  }
};

TEST_F(OrderRelay, PostsTheSignedQueryAndWritesBackTheRecordItKnows) {
  // The reply carries two names the relay does not know, "added" in the row and "extra" at the
  // top, and leaves out most of the row's fields.
  cs_answer_ = R"({"code":0,"msg":"成功","data":{"limit":20,"page":2,"total":41,"list":[)"
               R"({"order_id":"A1","money":600,"userid":1001,"added":"dropped","status":1}]},)"
               R"("ext":{"money":600,"value":60},"extra":true})";
  const std::string text = PostText(
      "/api/web/game-user-order-club",
      "user_id=1001&phone=138&region=110101&start_time=2024-05-01&end_time=2024-05-02&limit=20&page=2",
      ViewStaff{.type = 9999, .id = 42});

  const auto requests = cs_.Requests();
  ASSERT_EQ(requests.size(), 1u) << text;
  EXPECT_EQ(requests[0].Header("Content-Type"), "raw");
  // The body is compared as text, so key order and types count: ids, limit and page are numbers,
  // phone and dates are texts. The sign is the MD5 of the key alone and does not depend on the
  // fields. The admin_id comes from the staff, not from the form.
  EXPECT_EQ(requests[0].body, R"({"sign":")" + utils::Md5Sum(kCsStatKey) +
                                  R"(","admin_id":42,"user_id":1001,"phone":"138","region":"110101",)"
                                  R"("start_time":"2024-05-01","end_time":"2024-05-02","limit":20,"page":2})");

  const json answer = json::parse(text);
  ASSERT_EQ(answer["err"], 0) << text;
  EXPECT_EQ(answer["msg"], "ok");
  // The service's whole reply is nested under the answer's data, which puts the rows at
  // data.data.list. Its "ext" comes back as "Ext".
  const json& data = answer["data"];
  EXPECT_EQ(data["code"], 0);
  EXPECT_EQ(data["msg"], "成功");
  EXPECT_EQ(data["Ext"], json({{"money", 600}, {"value", 60}}));
  EXPECT_EQ(data["data"]["total"], 41);
  ASSERT_EQ(data["data"]["list"].size(), 1u);
  const json& row = data["data"]["list"][0];
  EXPECT_EQ(text.find("\"added\""), std::string::npos);
  EXPECT_EQ(row["order_id"], "A1");
  EXPECT_EQ(row["money"], 600);
  // Fields missing from the service's row are filled with the zero of their type: an empty text
  // here, 0 for room_id.
  EXPECT_EQ(row["date"], "");
  EXPECT_EQ(row["room_id"], 0);
  // The row's keys as written, in order.
  const std::size_t at = text.find("{\"date\"");
  ASSERT_NE(at, std::string::npos);
  std::vector<std::string> written;
  // A plain json object would sort its keys and hide the written order, so the row is cut from the
  // raw text and parsed as ordered_json. Cutting at the first closing brace works because the row
  // holds no nested object.
  const auto written_row = nlohmann::ordered_json::parse(text.substr(at, text.find('}', at) - at + 1));
  for (const auto& [key, value] : written_row.items()) written.push_back(key);
  EXPECT_EQ(written, kRowKeys);

  // Without fields: zeros and empty texts, the same sign.
  Ask("");
  EXPECT_EQ(Sent(), json({{"sign", utils::Md5Sum(kCsStatKey)}, {"admin_id", 7}, {"user_id", 0}, {"phone", ""},
                          {"region", ""}, {"start_time", ""}, {"end_time", ""}, {"limit", 0}, {"page", 0}}));
}

TEST_F(OrderRelay, PassesOnTheServicesRefusal) {
  cs_answer_ = R"({"code":5,"msg":"用户不存在"})";
  // Compared as raw text, which fixes the key order and makes data an empty text rather than null.
  EXPECT_EQ(PostText("/api/web/game-user-order-club", "user_id=1"), R"({"err":1,"data":"","msg":"用户不存在"})");
}

TEST_F(OrderRelay, FailuresAreAnsweredAsFailures) {
  struct Case {
    const char* name;
    int status;
    std::string answer;
  };
  // The first two are valid JSON with a wrong type inside. They must fail as a whole instead of
  // yielding a partly filled list.
  const std::vector<Case> cases = {
      {"wrong type in a row", 200, R"({"code":0,"msg":"","data":{"list":[{"userid":"x"}]}})"},
      {"list not a list", 200, R"({"code":0,"msg":"","data":{"list":{}}})"},
      {"html", 200, "<html><body>502 Bad Gateway</body></html>"},
      {"status 500", 500, R"({"code":0,"msg":"ok"})"},
  };
  for (const Case& test : cases) {
    cs_status_ = test.status;
    cs_answer_ = test.answer;
    const json answer = Ask("user_id=1");
    EXPECT_EQ(answer["err"], 1) << test.name << answer;
    const std::string msg = answer["msg"];
    EXPECT_EQ(msg.rfind("接口请求失败；", 0), 0u) << test.name << msg;
    // The failure text may carry details of the call, but not the sign that was sent.
    EXPECT_EQ(msg.find(utils::Md5Sum(kCsStatKey)), std::string::npos) << test.name;
  }
  // The cases above did reach the service; clearing them lets the last check speak for the
  // unconfigured setups alone.
  cs_.ClearRequests();

  for (const auto& brand : {std::string("qomar"), std::string("velisk-no-address")}) {
    // The second name is just a label for the messages: that round keeps the brand and empties the
    // service address.
    Configure([&](configs::Config& conf) {
      if (brand == "qomar") conf.Brand = brand;
      else conf.CsStatApi = "";
    });
    const json answer = Ask("user_id=1");
    EXPECT_EQ(answer["err"], 1) << brand;
    EXPECT_EQ(answer["msg"].get<std::string>().rfind("接口请求失败；", 0), 0u) << brand;
  }
  // The loopback service still answers 500 from the last case, so an error alone would not prove
  // that it was left uncalled. The empty request list does.
  EXPECT_TRUE(cs_.Requests().empty());
}

TEST_F(OrderRelay, RefusesBadFieldsAndForeignRegionsBeforePosting) {
  for (const char* form : {"user_id=abc", "limit=1.5", "page=x"}) {
    const json answer = Ask(form);
    EXPECT_EQ(answer["err"], 1) << form;
    EXPECT_EQ(answer["msg"].get<std::string>().rfind("参数错误 err:", 0), 0u) << form << answer;
  }
  const ViewStaff regional{.type = 1, .regions = {"110101"}};
  // A regional staff member must name one of their regions exactly. An empty region does not fall
  // back to their own, and the shorter 1101 does not match 110101.
  for (const char* form : {"region=120101", "region=", "region=1101"}) {
    const json answer = Ask(form, regional);
    EXPECT_EQ(answer["err"], 1) << form;
    EXPECT_EQ(answer["msg"], "没有权限") << form;
  }
  EXPECT_TRUE(cs_.Requests().empty());
  // The same staff with their own region gets through, so the refusals above came from the region
  // and not from the type.
  EXPECT_EQ(Ask("region=110101", regional)["err"], 0);
  EXPECT_EQ(cs_.Requests().size(), 1u);
}

}  // namespace
}  // namespace korvane::api::web
