// Staff sales and the player check against a loopback club admin service
// that records the signed form and answers as each case needs.
#include <string>
#include <vector>

#include "logs/rooms_fixture.h"
#include "utils/utils.h"

namespace korvane::api::web {
namespace {

using nlohmann::json;

// A test sets the service's reply with Answer, posts to a route, then looks at what arrived
// through Sent or club_.Requests.
class StaffSales : public RoomsTest {
 protected:
  void Answer(const std::string& operation, int status, const std::string& body) {
    // status and body are captured by value, because the handler runs after Answer has returned.
    // Calling Answer again for an operation changes its reply, which the loops over cases rely on.
    club_.On("POST", "/club/" + operation, [status, body](const httplib::Request&, httplib::Response& res) {
      res.status = status;
      res.set_content(body, "application/json");
    });
  }
  // The one form the service received, as field -> value.
  std::map<std::string, std::string> Sent() const {
    const auto requests = club_.Requests();
    // EXPECT records a failure and goes on, so the empty check below is still needed before
    // back().
    EXPECT_EQ(requests.size(), 1u);
    if (requests.empty()) return {};
    // The map sorts the fields, so their order on the wire plays no part in the comparison.
    return {requests.back().params.begin(), requests.back().params.end()};
  }
};

// The MD5 of the fields in key order with the key appended: what the service
// checks, written out by hand.
std::string SignOf(const std::string& joined) { return utils::Md5Sum(joined + "&token=" + kRoomsClubKey); }

// Each sale is booked on the fixed account 100000 with region 220000, whoever sells. Comparing the
// whole map also proves that appid, city and devicecode from the request are not passed on.
TEST_F(StaffSales, SaleSendsTheSignedFormOfTheHouseAccount) {
  struct Case {
    const char* path;
    const char* dataid;
    const char* done;
  };
  const Case cases[] = {{"/api/web/saleroomcard", "258", "充卡成功"},
                        {"/api/web/salediamonds", "17", "充钻成功"}};
  Answer("propx", 200, R"({"status":0,"msg":"ok"})");
  for (const auto& c : cases) {
    // Sent expects exactly one request, so those of the previous round must go first.
    club_.ClearRequests();
    const json answer = Post(c.path, "game_user_id=1001&number=10&appid=5&city=3201&devicecode=d", 4);
    EXPECT_EQ(answer, json({{"err", 0}, {"data", nullptr}, {"msg", c.done}})) << c.path;
    // The fields stand in alphabetical order, as the sign depends on it; a new field has to be put
    // in its place here, not at the end.
    const std::string joined = std::string("dataid=") + c.dataid +
                               "&game_user_id=1001&number=10&region=220000&user_id=100000&user_status=3";
    const std::map<std::string, std::string> want = {
        {"dataid", c.dataid},  {"game_user_id", "1001"}, {"number", "10"},        {"region", "220000"},
        {"user_id", "100000"}, {"user_status", "3"},     {"sign", SignOf(joined)}};
    EXPECT_EQ(Sent(), want) << c.path;
    // Only the digest may travel, never the key itself.
    EXPECT_EQ(club_.Requests()[0].body.find(kRoomsClubKey), std::string::npos);
  }

  // JSON bodies bind the same way; the largest count is 2^31 - 1.
  club_.ClearRequests();
  // The number is a JSON string; a bare 5 is refused in BadInputNeverReachesTheService.
  EXPECT_EQ(Post("/api/web/saleroomcard", R"({"game_user_id":"1001","number":"2147483647"})", 4,
                 "application/json")["err"],
            0);
  EXPECT_EQ(Sent()["number"], "2147483647");
}

TEST_F(StaffSales, OnlyAStatusZeroReplyIsASale) {
  struct Case {
    int http;
    const char* body;
    const char* msg;  // the answer's msg, err 1
  };
  // A JSON reply without a usable zero status passes on its own msg, even when status is absent.
  // HTML and a status of type string do not decode and count as a failed call, and HTTP 500 fails
  // although its body says 0.
  const Case cases[] = {
      {200, R"({"status":1,"msg":"玩家不存在"})", "玩家不存在"},
      {200, R"({"status":500,"msg":"busy"})", "busy"},
      {200, R"({"status":99,"msg":"签名错误"})", "签名错误"},
      {200, R"({"msg":"no status"})", "no status"},
      {200, "<html>bad gateway</html>", nullptr},
      {200, R"({"status":"0","msg":"ok"})", nullptr},
      {500, R"({"status":0,"msg":"ok"})", "接口请求失败；500 Internal Server Error"},
  };
  for (const auto& c : cases) {
    Answer("propx", c.http, c.body);
    const json answer = Post("/api/web/salediamonds", "game_user_id=1001&number=3", 4);
    EXPECT_EQ(answer["err"], 1) << c.body;
    EXPECT_TRUE(answer["data"].is_null());
    const std::string msg = answer["msg"];
    if (c.msg) {
      EXPECT_EQ(msg, c.msg) << c.body;
    } else {
      // Only the prefix is fixed for these cases; the text after it is not compared.
      EXPECT_TRUE(msg.starts_with("接口请求失败；")) << c.body << " -> " << msg;
    }
  }
}

TEST_F(StaffSales, BadInputNeverReachesTheService) {
  // The service would accept a sale, so a bad request that slipped through would show as a success
  // and in the final check of Requests.
  Answer("propx", 200, R"({"status":0,"msg":"ok"})");
  struct Case {
    const char* body;
    const char* content_type;
  };
  const char* form = "application/x-www-form-urlencoded";
  const char* json_type = "application/json";
  // 4294967296 is 2^32, which would turn into 0 if cut to 32 bits, and 2147483648 is one above the
  // largest count. "%2B5" decodes to "+5" and "+5" to " 5"; neither is a plain number. In JSON
  // each field must be a string, even the city that is not passed on, and the last body lacks its
  // closing brace.
  const Case cases[] = {
      {"game_user_id=1001&number=0", form},
      {"game_user_id=1001&number=-1", form},
      {"game_user_id=1001&number=abc", form},
      {"game_user_id=1001&number=4294967296", form},
      {"game_user_id=1001&number=2147483648", form},
      {"game_user_id=1001&number=%2B5", form},
      {"game_user_id=1001&number=+5", form},
      {"game_user_id=1001&number=1.5", form},
      {"game_user_id=1001&number=", form},
      {"game_user_id=1001", form},
      {"number=5", form},
      {R"({"game_user_id":"1001","number":5})", json_type},
      {R"({"game_user_id":1001,"number":"5"})", json_type},
      {R"({"game_user_id":"1001","number":"5","city":3201})", json_type},
      {R"({"game_user_id":"1001")", json_type},
  };
  for (const auto& c : cases) {
    for (const char* path : {"/api/web/saleroomcard", "/api/web/salediamonds"}) {
      EXPECT_EQ(Post(path, c.body, 4, c.content_type),
                json::parse(R"({"err":1,"data":null,"msg":"参数错误"})"))
          << path << " " << c.body;
    }
  }
  EXPECT_EQ(Post("/api/web/checkgameuser", R"({"game_user_id":1001})", 4, json_type)["msg"], "参数错误");
  EXPECT_EQ(Post("/api/web/checkgameuser", "", 4)["msg"], "参数错误");
  // Nothing is cleared along the way, so this covers every call above.
  EXPECT_TRUE(club_.Requests().empty());
}

TEST_F(StaffSales, OnlyRechargeStaffMaySellOrCheck) {
  Answer("propx", 200, R"({"status":0,"msg":"ok"})");
  Answer("userInfo", 200, R"({"status":0,"msg":"ok","data":{}})");
  // A higher type does not include this right: 9998 and 9999 are refused too, while the other
  // tests sell as type 4.
  for (int64_t type : {1, 9998, 9999}) {
    EXPECT_EQ(Post("/api/web/saleroomcard", "game_user_id=1001&number=1", type)["msg"], "没有权限") << type;
    EXPECT_EQ(Post("/api/web/salediamonds", "game_user_id=1001&number=1", type)["msg"], "没有权限") << type;
    // Unlike the two sale routes, the check appends the staff type to its message, as in
    // "没有权限;9998".
    EXPECT_EQ(Post("/api/web/checkgameuser", "game_user_id=1001", type)["msg"],
              "没有权限;" + std::to_string(type));
  }
  for (const char* path : {"/api/web/saleroomcard", "/api/web/salediamonds", "/api/web/checkgameuser"}) {
    // With std::nullopt in place of a staff type the answer is err 2, not the err 1 of a failed
    // sale.
    EXPECT_EQ(Post(path, "game_user_id=1001&number=1", std::nullopt)["err"], 2) << path;
  }
  EXPECT_TRUE(club_.Requests().empty());
}

TEST_F(StaffSales, CheckAnswersThePlayersDataOnlyForADecodedStatusZero) {
  Answer("userInfo", 200,
         R"({"status":0,"msg":"","data":{"city":320100,"appid":7,"chanelid":9,"devicecode":"d-1",)"
         R"("nickname":"张三","avatar":"http://a/b.png","extra":1}})");
  // Compared as text, so the order of the fields counts as well. The service's "extra" is dropped,
  // and its empty msg becomes "ok".
  EXPECT_EQ(PostText("/api/web/checkgameuser", "game_user_id=1001", 4),
            R"({"err":0,"data":{"city":320100,"appid":7,"chanelid":9,"devicecode":"d-1",)"
            R"("nickname":"张三","avatar":"http://a/b.png"},"msg":"ok"})");
  // The route takes game_user_id but the service is asked for userid, and the sign covers that one
  // field.
  const std::map<std::string, std::string> want = {{"userid", "1001"}, {"sign", SignOf("userid=1001")}};
  EXPECT_EQ(Sent(), want);

  struct Case {
    int http;
    const char* body;
    const char* msg;  // nullptr: a service failure
  };
  // Status 0 is not enough: an appid of -1 or data that is a string does not decode, and the whole
  // answer becomes a service failure.
  const Case cases[] = {
      {200, R"({"status":1,"msg":"玩家不存在"})", "玩家不存在"},
      {200, R"({"status":401,"msg":"未授权"})", "未授权"},
      {200, "not json", nullptr},
      {200, R"({"status":0,"data":{"appid":-1}})", nullptr},
      {200, R"({"status":0,"data":"x"})", nullptr},
      {500, R"({"status":0,"data":{}})", nullptr},
  };
  for (const auto& c : cases) {
    Answer("userInfo", c.http, c.body);
    const json failed = Post("/api/web/checkgameuser", "game_user_id=1001", 4);
    EXPECT_EQ(failed["err"], 1) << c.body;
    EXPECT_TRUE(failed["data"].is_null()) << c.body;
    if (c.msg) {
      EXPECT_EQ(failed["msg"], c.msg) << c.body;
    } else {
      EXPECT_TRUE(failed["msg"].get<std::string>().starts_with("接口请求失败；")) << c.body << " " << failed;
    }
  }
}

}  // namespace
}  // namespace korvane::api::web
