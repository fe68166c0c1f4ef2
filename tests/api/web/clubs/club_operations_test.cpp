// The eight club operations against a loopback club admin service that
// recomputes the sign of every form, and the control-log rows they leave.
#include <map>
#include <string>

#include "clubs/clubs_fixture.h"
#include "utils/http.h"
#include "utils/utils.h"

namespace korvane::api::web {
namespace {

using nlohmann::json;
using Form = std::map<std::string, std::string>;

// Sends each club operation through the web API and checks three things: the answer, the signed
// form that reached the loopback service, and the control-log row left behind. The fixture first
// makes that service accept everything, and single tests replace its reply to provoke failures.
// The recorded requests and the log table are shared by all posts of a test, so loops clear them
// wherever they count per case.
const json kOkJson = {{"err", 0}, {"data", nullptr}, {"msg", "ok"}};
// The data is JSON null rather than an empty text, and tests compare the whole object, so the
// difference matters.
json RefusedJson(const std::string& msg) { return {{"err", 1}, {"data", nullptr}, {"msg", msg}}; }

// The constructor registers a success reply for all eight operations, so a test that says nothing
// about the service gets an accepted operation.
class ClubOperations : public ClubsTest {
 protected:
  ClubOperations() { AnswerAll(200, R"({"status":0,"msg":"ok"})"); }

  // Calling this again within a test has to replace the earlier replies; the failed-reply cases
  // depend on it. Status and body are captured by value because the handler runs later, when the
  // caller's strings may be gone.
  void AnswerAll(int status, const std::string& body) {
    for (const char* op : {"createClub", "closureClub", "dissolveClubV2", "opCardV2", "opClosureGameV2",
                           "replaceManage", "setRegion", "cancelopV2"}) {
      club_.On("POST", std::string("/club/") + op,
               [status, body](const httplib::Request&, httplib::Response& res) {
                 res.status = status;
                 res.set_content(body, "application/json");
               });
    }
  }

  // The fields of the one form the service received.
  Form Sent() const {
    const auto requests = club_.Requests();
    // This expectation does not stop the test, so the empty case is handled next, before back()
    // would read from an empty list. Callers that post more than once must clear the requests in
    // between.
    EXPECT_EQ(requests.size(), 1u);
    if (requests.empty()) return {};
    return {requests.back().params.begin(), requests.back().params.end()};
  }

  // The ctl_log rows as (type, user_id, before, after, ext, promoter, mark).
  testsupport::Rows CtlRows() const {
    return main_.Query(
        "SELECT `type`, `user_id`, `before`, `after`, `ext`, `promoter`, `mark` FROM ctl_log ORDER BY id");
  }
};

// What the service checks: the fields but `sign`, values escaped as a query,
// in key order, then "&token=" and the key.
std::string SignOfForm(Form fields) {
  // The form is taken by value, so removing the sign leaves the caller's copy intact.
  fields.erase("sign");
  std::string joined;
  // std::map iterates in key order, which gives the order the sign needs. Empty values still take
  // part: clubid=123 with an empty uuid joins to "clubid=123&uuid=".
  for (const auto& [key, value] : fields)
    joined += (joined.empty() ? "" : "&") + key + "=" + utils::QueryEscape(value);
  // For the first opCard case the hashed text is "clubid=123&num=5&opuser=7&type=1&token="
  // followed by the key.
  return utils::Md5Sum(joined + "&token=" + kClubKey);
}

TEST_F(ClubOperations, EachRelayPostsItsFieldsAndLogsItsRow) {
  // The route and the operation are separate because they can differ: dissolveClub is relayed as
  // dissolveClubV2 and setclubregion as setRegion.
  struct Case {
    const char* route;
    const char* body;
    const char* operation;
    Form posted;  // without sign
    testsupport::Rows logged;
  };
  // Ids are posted as plain numbers, so 000123 becomes 123. The caller's token is not passed on,
  // and the staff id 7 is added as ban_promoter or opuser where the operation takes one. For
  // opCard and replaceManage the reason stays out of the form and lands in the mark column. The
  // type picks the log row: card types 1 and 2 give 43 and 44, closure types 3 and 2 give 71 and
  // 72. Setting a region and cancelling leave no row.
  const Case cases[] = {
      {"createClub",
       "clubname=%E5%A5%BD%20%E5%8F%8B&userid=1001&union=1",
       "createClub",
       {{"clubname", "好 友"}, {"userid", "1001"}, {"union", "1"}},
       {{"36", "0", "", "", "创建竞技场[好 友]", "7", "创建竞技场"}}},
      {"closureClub",
       "clubid=000123&ban_reason=r&token=x",
       "closureClub",
       {{"clubid", "123"}, {"ban_msg", "亲友圈已封停"}, {"ban_reason", "r"}, {"ban_promoter", "7"}},
       {{"37", "0", "", "", "封停亲友圈[123]", "7", "封停亲友圈"}}},
      {"dissolveClub",
       "clubid=123&union=0",
       "dissolveClubV2",
       {{"clubid", "123"}, {"union", "0"}},
       {{"38", "0", "", "", "解散亲友圈[123]", "7", "解散亲友圈"}}},
      {"opCard",
       "clubid=123&type=1&num=5&reason=活动",
       "opCardV2",
       {{"clubid", "123"}, {"type", "1"}, {"num", "5"}, {"opuser", "7"}},
       {{"43", "0", "", "", " 群[123] 赠送 [5]张卡", "7", "活动"}}},
      {"opCard",
       "clubid=123&type=2&num=5&reason=退",
       "opCardV2",
       {{"clubid", "123"}, {"type", "2"}, {"num", "5"}, {"opuser", "7"}},
       {{"44", "0", "", "", " 群[123] 扣除 [5]张卡", "7", "退"}}},
      {"opClosureGame",
       "clubid=123&type=3&ban_reason=r",
       "opClosureGameV2",
       {{"clubid", "123"},
        {"type", "3"},
        {"ban_msg", "亲友圈已停止"},
        {"ban_reason", "r"},
        {"ban_promoter", "7"}},
       {{"71", "0", "", "", "亲友圈已停止[123]", "7", "亲友圈已停止"}}},
      {"opClosureGame",
       "clubid=123&type=2&ban_reason=r",
       "opClosureGameV2",
       {{"clubid", "123"},
        {"type", "2"},
        {"ban_msg", "亲友圈解除停止"},
        {"ban_reason", "r"},
        {"ban_promoter", "7"}},
       {{"72", "0", "", "", "亲友圈解除停止[123]", "7", "亲友圈解除停止"}}},
      {"replaceManage",
       "clubid=123&userid=2002&reason=换人&old_manage_game_user_id=1001",
       "replaceManage",
       {{"clubid", "123"}, {"userid", "2002"}},
       {{"29", "0", "1001", "2002", "更改群管理(123) old-manage(1001) new-manage(2002)", "7", "换人"}}},
      {"setclubregion",
       "id=000100000&region=110101",
       "setRegion",
       {{"clubid", "100000"}, {"region", "110101"}},
       {}},
      {"cancelop", "clubid=123", "cancelopV2", {{"clubid", "123"}, {"uuid", ""}}, {}},
  };
  for (const auto& c : cases) {
    // Both resets are needed for each case: Sent() expects exactly one request, and the log
    // comparison covers the whole table.
    club_.ClearRequests();
    main_.Run("DELETE FROM ctl_log");
    EXPECT_EQ(Post(std::string("/api/web/service/") + c.route, c.body), kOkJson) << c.body;
    const auto requests = club_.Requests();
    // Stops the test here, since the lines below index the first request.
    ASSERT_EQ(requests.size(), 1u) << c.body;
    EXPECT_EQ(requests[0].path, std::string("/club/") + c.operation);
    Form sent = Sent();
    EXPECT_EQ(sent["sign"], SignOfForm(sent)) << c.body;
    // The sign has been checked on its own, so it is dropped before the exact comparison, which
    // also catches fields that should not be posted.
    sent.erase("sign");
    EXPECT_EQ(sent, c.posted) << c.body;
    // The key may enter the hash but must not travel in the form itself.
    EXPECT_EQ(requests[0].body.find(kClubKey), std::string::npos);
    EXPECT_EQ(CtlRows(), c.logged) << c.body;
  }
}

TEST_F(ClubOperations, EscapedValuesAreSignedAsPosted) {
  // The fields arrive as clubname, userid, union but are signed in key order, with the space as a
  // plus. SignOfForm relies on utils::QueryEscape, so an escaping mistake shared with the relay
  // would go unnoticed without this literal text.
  EXPECT_EQ(Post("/api/web/service/createClub", "clubname=%E5%A5%BD+%E5%8F%8B&userid=1001&union=0"), kOkJson);
  // MD5 of the escaped text, written out by hand.
  EXPECT_EQ(Sent()["sign"],
            utils::Md5Sum(std::string("clubname=%E5%A5%BD+%E5%8F%8B&union=0&userid=1001&token=") + kClubKey));
}

TEST_F(ClubOperations, ANameThatIsNotUtf8IsRelayedAndLoggedWithoutFailing) {
  EXPECT_EQ(Post("/api/web/service/createClub", "clubname=a%FFb&userid=1001&union=0"), kOkJson);
  // The literal is split because a hex escape takes as many hex digits as follow, and the b would
  // be read as part of it.
  EXPECT_EQ(Sent()["clubname"],
            "a\xFF"
            "b");
}

TEST_F(ClubOperations, AFailedOrUnclearReplyWritesNoRow) {
  struct Case {
    int http;
    const char* body;
    const char* msg;  // a prefix of the answer's msg
  };
  // The HTTP status outranks the body, so a 502 fails despite status 0. A numeric non-zero status
  // passes the service's own msg on. A body that is not JSON, a missing status and the text "0"
  // all count as unclear, not as success.
  const Case cases[] = {
      {502, R"({"status":0})", "接口请求失败；502 Bad Gateway"},
      {200, R"({"status":3,"msg":"x"})", "x"},
      {200, "OK", "接口请求失败；"},
      {200, R"({"msg":"ok"})", "接口请求失败；"},
      {200, R"({"status":"0","msg":"ok"})", "接口请求失败；"},
  };
  for (const auto& c : cases) {
    AnswerAll(c.http, c.body);
    const json answer = Post("/api/web/service/opCard", "clubid=123&type=1&num=5&reason=r");
    EXPECT_EQ(answer["err"], 1) << c.body;
    const std::string msg = answer.value("msg", "");
    EXPECT_EQ(msg.rfind(c.msg, 0), 0u) << c.body << " -> " << msg;
    // These two messages are known in full. The others carry further detail after the prefix,
    // which is left open.
    if (c.http == 502 || std::string(c.msg) == "x") {
      EXPECT_EQ(msg, c.msg);
    }
  }
  EXPECT_TRUE(CtlRows().empty());
}

TEST_F(ClubOperations, AControlLogThatCannotBeWrittenStillAnswersOk) {
  // The service has credited the cards; an error now would invite a second credit.
  main_.Run("DROP TABLE ctl_log");
  EXPECT_EQ(Post("/api/web/service/opCard", "clubid=123&type=1&num=5&reason=r"), kOkJson);
  // One request means the failed log write did not lead to a second post.
  EXPECT_EQ(club_.Requests().size(), 1u);
}

TEST_F(ClubOperations, CreateRightsFollowTheBrand) {
  struct Case {
    const char* brand;
    int64_t type;
    const char* union_kind;
    bool allowed;
  };
  // In the first brand, type 9999 may create both kinds, type 1 just union 0, and 9998 neither. In
  // the second, 9999 and 9998 may create, while types 1 and 4 may not.
  const Case cases[] = {
      {"velisk", 9999, "0", true},  {"velisk", 9999, "1", true}, {"velisk", 9998, "0", false},
      {"velisk", 9998, "1", false}, {"velisk", 1, "0", true},    {"velisk", 1, "1", false},
      {"qomar", 9999, "1", true},   {"qomar", 9998, "0", true},  {"qomar", 9998, "1", true},
      {"qomar", 1, "0", false},     {"qomar", 4, "1", false},
  };
  for (const auto& c : cases) {
    Configure(c.brand);
    club_.ClearRequests();
    const json answer = Post("/api/web/service/createClub",
                             std::string("clubname=a&userid=1&union=") + c.union_kind, ClubStaff(c.type));
    EXPECT_EQ(answer, c.allowed ? kOkJson : RefusedJson("权限不足"))
        << c.brand << " " << c.type << " " << c.union_kind;
    // Counted before the next post; a refusal must stop ahead of the service, not merely answer
    // with an error.
    EXPECT_EQ(club_.Requests().size(), c.allowed ? 1u : 0u);
    // A missing field is a bad request whatever the type.
    EXPECT_EQ(Post("/api/web/service/createClub", "clubname=a&union=0", ClubStaff(c.type)), RefusedJson("参数错误"));
  }
  // The other seven look at the rights before the fields.
  for (const char* route : {"closureClub", "dissolveClub", "opCard", "opClosureGame", "replaceManage",
                            "setclubregion", "cancelop"}) {
    // An empty body breaks both rules at once, so the message shows which check ran first. These
    // posts run under the brand configured last in the loop above.
    EXPECT_EQ(Post(std::string("/api/web/service/") + route, "", ClubStaff(1)), RefusedJson("权限不足")) << route;
    EXPECT_EQ(Post(std::string("/api/web/service/") + route, "", ClubStaff(9998)), RefusedJson("参数错误")) << route;
  }
}

TEST_F(ClubOperations, BadInputPostsNothing) {
  struct Case {
    const char* route;
    const char* body;
    const char* content_type = "application/x-www-form-urlencoded";
  };
  // Each row spoils one thing in an otherwise acceptable request. An id of 99999 is refused, while
  // 100000 passes in the relay cases. A region needs six digits, union must be exactly "0" or "1",
  // and a count must be a whole number from 1 to 2147483647.
  const Case cases[] = {
      {"setclubregion", "id=99999&region=110101"},
      {"setclubregion", "id=abc&region=110101"},
      {"setclubregion", "id=100000&region=1101"},
      {"setclubregion", "id=100000&region=11010x"},
      {"closureClub", "clubid=1%20OR%201%3D1&ban_reason=r"},
      {"closureClub", "clubid=&ban_reason=r"},
      {"closureClub", "clubid=0&ban_reason=r"},
      {"dissolveClub", "clubid=5&union=2"},
      {"dissolveClub", "clubid=5&union=01"},
      {"dissolveClub", "clubid=5&union=%200"},
      {"createClub", "clubname=a&userid=1&union=2"},
      {"createClub", "clubname=a&userid=-1&union=0"},
      {"opCard", "clubid=5&type=1&num=0&reason=r"},
      {"opCard", "clubid=5&type=1&num=-5&reason=r"},
      {"opCard", "clubid=5&type=1&num=5.0&reason=r"},
      {"opCard", "clubid=5&type=1&num=2147483648&reason=r"},
      {"replaceManage", "clubid=5&userid=2&reason=r&old_manage_game_user_id=x"},
      {"createClub", R"({"clubname":"a","userid":"1","union":0})", "application/json"},
      {"cancelop", R"({"clubid":)", "application/json"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Post(std::string("/api/web/service/") + c.route, c.body, ClubStaff(), c.content_type),
              RefusedJson("参数错误"))
        << c.route << " " << c.body;
  }
  // Nothing was cleared inside the loop, so this covers all the cases together.
  EXPECT_TRUE(club_.Requests().empty());
  EXPECT_TRUE(CtlRows().empty());
  // The largest count still passes.
  EXPECT_EQ(Post("/api/web/service/opCard", "clubid=5&type=1&num=2147483647&reason=r"), kOkJson);
}

}  // namespace
}  // namespace korvane::api::web
