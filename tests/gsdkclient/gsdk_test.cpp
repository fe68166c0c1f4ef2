// The remote operations: arguments on the wire and the rules for results.
#include <gtest/gtest.h>

#include <functional>
#include <sstream>

#include "gsdkclient/gsdkclient.h"
#include "logs/logs.h"
#include "tests/gsdkclient/fake_service.h"
#include "utils/fd_capture.h"

namespace korvane::gsdkclient {
namespace {

using hprose::List;
using hprose::Map;
using testing::FakeService;
using testing::Request;

// A fake answering each operation with a scripted value (or error text).
class Operations : public ::testing::Test {
 protected:
  void SetUp() override {
    // The fake runs this on its connection's reader thread while the test body changes the script,
    // so both sides take mu_ before they touch the maps.
    fake_.SetHandler([this](FakeService& f, const Request& r) {
      std::lock_guard lock(mu_);
      // Precedence is error, then raw body, then value, and nothing erases an entry. Once a test
      // has called Fail for an operation, a later Answer or Raw for the same name has no effect;
      // scripts for one operation therefore go Answer, Raw, Fail.
      if (auto it = errors_.find(r.name); it != errors_.end()) return f.ReplyError(r.id, it->second);
      if (auto it = raw_.find(r.name); it != raw_.end()) return f.Reply(r.id, it->second);
      // An operation without a script gets a null result, because operator[] inserts a default
      // Value.
      f.ReplyValue(r.id, answers_[r.name]);
    });
    Option option{.IP = "127.0.0.1", .Port = fake_.port(), .AppID = "a", .AuthKey = "secret-key"};
    auto [instance, st] = NewInstance(option);
    // A fatal failure here makes gtest skip the test body, so no test runs with an empty
    // instance_.
    ASSERT_TRUE(st.ok()) << st.message();
    instance_ = instance;
    cli_ = instance_->NewClient();
  }
  void Answer(const std::string& name, Value value) {
    std::lock_guard lock(mu_);
    answers_[name] = std::move(value);
  }
  void Fail(const std::string& name, const std::string& text) {
    std::lock_guard lock(mu_);
    errors_[name] = text;
  }
  // The body goes out as given, without encoding, which lets a test send bytes that are not a
  // valid reply.
  void Raw(const std::string& name, const std::string& body) {
    std::lock_guard lock(mu_);
    raw_[name] = body;
  }
  // With nothing recorded this gives an empty Request, so a comparison fails in the ordinary way
  // instead of calling back() on an empty vector.
  Request Last() {
    auto all = fake_.requests();
    return all.empty() ? Request{} : all.back();
  }

  FakeService fake_;
  // Guards the three maps below, which the test thread and the fake's reader thread share.
  std::mutex mu_;
  std::map<std::string, Value> answers_;
  std::map<std::string, std::string> errors_;
  std::map<std::string, std::string> raw_;
  std::shared_ptr<Instance> instance_;
  GSDK cli_;
};

TEST_F(Operations, StatusIsOkOnlyForExactlyOk) {
  for (const auto& [reply, want] : std::vector<std::pair<std::string, bool>>{
           {"ok", true}, {"OK", false}, {"ok ", false}, {"", false}, {"user not found", false}}) {
    Answer("SetUserApp", reply);
    EXPECT_EQ(cli_.SetUserApp(9, 3, 4), want) << reply;
    // Msg takes the status text on success as well as on failure.
    EXPECT_EQ(cli_.Msg, reply);
  }
  EXPECT_EQ(Last().args, (List{9, 3, 4}));
  // An error reply ends like a refused status: the call returns false and the error text lands in
  // Msg.
  Fail("Dissolve", "no such user");
  EXPECT_FALSE(cli_.Dissolve(9));
  EXPECT_EQ(cli_.Msg, "no such user");
}

TEST_F(Operations, SetUserInfoWithoutParamsSendsNothing) {
  cli_.Msg = "before";
  EXPECT_TRUE(cli_.SetUserInfo(9, {}));
  EXPECT_EQ(cli_.Msg, "before");
  // This counts the requests since SetUp, so it also shows that making the instance and the client
  // sends no recorded request.
  EXPECT_TRUE(fake_.requests().empty());
}

TEST_F(Operations, TrailingListsTravelAsSeparateArguments) {
  Answer("Kick", "ok");
  // The trailing list is spliced into the arguments: 5 and {true} arrive as [5, true], not as [5,
  // [true]].
  EXPECT_TRUE(cli_.Kick(5, {true}));
  EXPECT_EQ(Last().args, (List{5, true}));
  Answer("Procedure", List{1, 2});
  // ProcedureGame has no operation of its own on the wire; it calls "Procedure", so the answer is
  // scripted under that name.
  EXPECT_EQ(cli_.ProcedureGame("p_sum", {1, "a"}), Value(List{1, 2}));
  EXPECT_EQ(Last().name, "Procedure");
  EXPECT_EQ(Last().args, (List{"p_sum", 1, "a"}));
  cli_.Procedure("p_sum", {1, "a"});
  EXPECT_EQ(Last().name, "Procedure");
}

TEST_F(Operations, CmdMsgSendsTheMapAsSortedQueryText) {
  Answer("CmdMsg", "ok");
  EXPECT_TRUE(cli_.CmdMsg(9, {{"b", "x y"}, {"a", "1&2=中"}}));
  // Keys come out in order whatever the order in the call. Inside a value "&" becomes %26, "="
  // becomes %3D, a space becomes "+", and 中 becomes its three UTF-8 bytes E4 B8 AD.
  EXPECT_EQ(Last().args, (List{9, "a=1%262%3D%E4%B8%AD&b=x+y"}));
}

TEST_F(Operations, OpDataXOrsTheFirstThreeOptionsAndKeepsTheData) {
  const Value data_values =
      Map{{258, hprose::Object{"DataValue", {{"before", 10}, {"value", 5}, {"after", 15}}}}};
  Answer("OpDataX", List{"ok", data_values});
  // Options 1, 2 and 4 combine to 7. A fourth entry is dropped, so adding 8 still gives 7, while 8
  // in first place counts and gives 8.
  for (const auto& [ext_args, options] : std::vector<std::pair<std::vector<int64_t>, int>>{
           {{1, 2, 4}, 7}, {{1, 2, 4, 8}, 7}, {{}, 0}, {{8}, 8}}) {
    cli_.Msg = "kept";
    EXPECT_TRUE(cli_.OpDataX("add", 9, {{258, 5}}, {}, ext_args));
    EXPECT_EQ(Last().args[3], Value(options));
    // Unlike SetUserApp, a successful OpDataX does not write "ok" over Msg.
    EXPECT_EQ(cli_.Msg, "kept");
  }
  // The per-id results are left on the handle rather than returned; the object's before, value and
  // after become {10, 5, 15} under id 258.
  EXPECT_EQ(cli_.LastOpDataRet, (std::map<int64_t, DataValue>{{258, {10, 5, 15}}}));

  Answer("OpDataX", List{"not enough", Map{}});
  EXPECT_FALSE(cli_.OpDataX("sub", 9, {{258, 99}}, {}));
  EXPECT_EQ(cli_.Msg, "not enough");
}

TEST_F(Operations, UserInfoDecodesTheRecordAndSkipsFieldsOfTheWrongKind) {
  // Key case differs from the field names on purpose: "NICK" and "firstmobilephone" must still
  // find their fields, and the unknown key with a list value must not stop the decoding.
  Answer("UserInfo",
         R"({"id":12345,"NICK":"小明😀","MobilePhone":"13800000000","gender":1,"money":-5,)"
         R"("firstmobilephone":"13900000000","unknown":[1],"LoginData":{"session":"s1","app":3}})");
  std::optional<User> user = cli_.UserInfo(12345);
  ASSERT_TRUE(user);
  EXPECT_EQ(user->ID, 12345u);
  EXPECT_EQ(user->NickName, "小明😀");
  EXPECT_EQ(user->MobilePhone, "13800000000");
  EXPECT_EQ(user->FirstMobilePhone, "13900000000");
  EXPECT_EQ(user->Sex, 1);
  EXPECT_EQ(user->Money, -5);
  ASSERT_TRUE(user->LoginData);
  EXPECT_EQ(user->LoginData->Session, "s1");
  EXPECT_EQ(user->LoginData->AppID, 3u);

  // A field of the wrong type is skipped; the others are still filled.
  Answer("UserInfo", R"({"id":"12345","mobilephone":"138"})");
  user = cli_.UserInfo(12345);
  ASSERT_TRUE(user);
  // The id came as text, so the field stays at its zero default; the 12345 of the previous record
  // does not carry over.
  EXPECT_EQ(user->ID, 0u);
  EXPECT_EQ(user->MobilePhone, "138");

  Fail("UserInfo", "user not found");
  EXPECT_FALSE(cli_.UserInfo(12345));
}

// An answer of any kind (a record, one that does not decode, an error reply,
// bytes that are no reply) reached the service; a call that got none did not.
TEST_F(Operations, LookUpUserTellsAnAnswerFromNone) {
  Answer("UserInfo", R"({"id":7,"mobilephone":"138"})");
  UserLookup found = cli_.LookUpUser(7);
  EXPECT_TRUE(found.reached);
  ASSERT_TRUE(found.user);
  EXPECT_EQ(found.user->MobilePhone, "138");
  Answer("UserInfo", "<html>not json");
  found = cli_.LookUpUser(7);
  EXPECT_TRUE(found.reached);
  EXPECT_FALSE(found.user);
  Raw("UserInfo", "hello");
  found = cli_.LookUpUser(7);
  EXPECT_TRUE(found.reached);
  EXPECT_FALSE(found.user);
  Fail("UserInfo", "user not found");
  found = cli_.LookUpUser(7);
  EXPECT_TRUE(found.reached);
  EXPECT_FALSE(found.user);

  // No reply within the time-out.
  fake_.SetHandler([](FakeService&, const Request&) {});
  // A short time-out keeps the wait for the missing reply brief.
  instance_->Transport().SetTimeout(std::chrono::milliseconds(200));
  found = cli_.LookUpUser(7);
  EXPECT_FALSE(found.reached);
  EXPECT_FALSE(found.user);
  // No client, and no service after the reconnect.
  EXPECT_FALSE(GSDK().LookUpUser(7).reached);
  Option option{.IP = "127.0.0.1",
                .Port = fake_.port(),
                .AppID = "a",
                .AuthKey = "k",
                .RetryInterval = -1,
                .RetryCount = -1};
  auto [instance, st] = NewInstance(option);
  ASSERT_TRUE(st.ok()) << st.message();
  // The listener stops before the connection closes. In the other order the client could reconnect
  // in between and the call would reach the service.
  fake_.StopListening();
  fake_.CloseConnection();
  EXPECT_FALSE(instance->NewClient().LookUpUser(7).reached);
}

// A record whose text is not JSON (or not a JSON object) is the operation's
// failure, logged with the operation and the decoder's place of the fault
// only: the text holds phones, identity numbers and names.
TEST_F(Operations, RecordsThatAreNotJsonAreTheOperationsFailure) {
  // The bare word after the last value breaks the JSON only once the personal values have gone by,
  // so the decoder fails with all of them in its input.
  const std::string personal = R"({"id":1,"MobilePhone":"13800000000","idcard":"110101199001011234",)"
                               R"("RealName":"张三" truncated)";
  struct Case {
    const char* operation;
    Value answer;
    std::function<bool(GSDK&)> failed;  // the method's own failure
    const char* line;
  };
  const std::vector<Case> cases = {
      {"UserInfo", personal, [](GSDK& c) { return !c.UserInfo(1); },
       "gsdk UserInfo: json: syntax error at byte"},
      {"UserInfo", "[1,2]", [](GSDK& c) { return !c.LookUpUser(1).user && c.LookUpUser(1).reached; },
       "gsdk UserInfo: json: cannot unmarshal array"},
      {"UserInfoNoLoginData", "<html>", [](GSDK& c) { return !c.UserInfoNoLoginData(1); },
       "gsdk UserInfoNoLoginData: json: syntax error at byte 1"},
      {"UserInfoWithoutCache", "\"text\"", [](GSDK& c) { return !c.UserInfoWithoutCache(1); },
       "gsdk UserInfoWithoutCache: json: cannot unmarshal string"},
      {"IPInfoJSON", R"({"code":7,"info":{"city_name":"x"} broken)",
       [](GSDK& c) {
         // The text holds code 7 before the fault, yet the result must be a default IPInfo:
         // nothing read before the error may show.
         const IPInfo info = c.IPInfo("1.2.3.4");
         return info.Code == 0 && info.Info.CityName.empty();
       },
       "gsdk IPInfoJSON: json: syntax error at byte"},
      {"GuestLogin", List{"<html>", "ok"}, [](GSDK& c) { return !c.GuestLogin("g", "d", 1); },
       "gsdk GuestLogin: json: syntax error at byte 1"},
  };
  logs::Init("", "", logs::kInf, false);
  for (const Case& c : cases) {
    Answer(c.operation, c.answer);
    testsupport::FdCapture err(2);
    testsupport::FdCapture out(1);
    // The outcome is kept and checked after both captures stop, since gtest prints its failures to
    // stdout and they would otherwise end up in the captured log.
    const bool failed = c.failed(cli_);
    // Pending log lines must come out before the captures stop, or the searches below would miss
    // them.
    logs::detail::Drain();
    const std::string log = out.Stop() + err.Stop();
    EXPECT_TRUE(failed) << c.operation;
    EXPECT_NE(log.find(c.line), std::string::npos) << c.line << "\n" << log;
    // "truncated" is the very word at the fault, so this also rules out an error message that
    // quotes the offending text.
    for (const char* secret : {"13800000000", "110101199001011234", "张三", "truncated"})
      EXPECT_EQ(log.find(secret), std::string::npos) << log;
  }
}

TEST_F(Operations, GuestLoginNeedsOkAndAnId) {
  // The reply is a pair of record text and status. Here the status is "ok" but id 0 does not count
  // as a user.
  Answer("GuestLogin", List{R"({"id":0})", "ok"});
  EXPECT_FALSE(cli_.GuestLogin("guest", "dev", 1));
  Answer("GuestLogin", List{R"({"id":77,"username":"g77"})", "ok"});
  auto user = cli_.GuestLogin("guest", "dev", 1);
  ASSERT_TRUE(user);
  EXPECT_EQ(user->UserName, "g77");
  // The reverse case: a usable record is refused because of its status, and that status becomes
  // Msg.
  Answer("GuestLogin", List{R"({"id":77})", "banned"});
  EXPECT_FALSE(cli_.GuestLogin("guest", "dev", 1));
  EXPECT_EQ(cli_.Msg, "banned");
}

TEST_F(Operations, SmsCaptchaNeedsExactlyTwoEntries) {
  Answer("SmsCaptcha", Map{{"success", true}, {"msg", ""}});
  EXPECT_TRUE(cli_.SmsCaptcha("138", "1234"));
  // A third entry turns the answer into a failure even though success is true.
  Answer("SmsCaptcha", Map{{"success", true}, {"msg", ""}, {"extra", 1}});
  EXPECT_FALSE(cli_.SmsCaptcha("138", "1234"));
  Answer("SmsCaptcha", Map{{"success", false}, {"msg", "验证码错误"}});
  EXPECT_FALSE(cli_.SmsCaptcha("138", "1234"));
  EXPECT_EQ(cli_.Msg, "验证码错误");
}

TEST_F(Operations, CodeAndTextOperationsAreTrueForCodeZero) {
  Answer("LuaCMD", List{0, "done"});
  // The reply has the code first and the text second; the method returns the text first and then
  // whether the code was 0.
  EXPECT_EQ(cli_.LuaCMD({{"cmd", "x"}}), std::pair(std::string("done"), true));
  EXPECT_EQ(cli_.Msg, "done");
  Answer("LuaCMD", List{3, "done"});
  EXPECT_EQ(cli_.LuaCMD({{"cmd", "x"}}), std::pair(std::string("done"), false));
  // With an error reply there is no code, and the error text takes the place of the result text.
  Fail("SystemUserCount", "service busy");
  EXPECT_EQ(cli_.SystemUserCount(), std::pair(std::string("service busy"), false));
}

TEST_F(Operations, ResultsComeApartFromTheirList) {
  Answer("GetPkgGameNames", List{"ok", Map{{1, "麻将"}}});
  EXPECT_EQ(cli_.GetPkgGameNames(1, 2, 3, "1.0"),
            std::pair(std::map<int64_t, std::string>{{1, "麻将"}}, true));
  Answer("RiskLevelPhone", List{2, 0.75});
  EXPECT_EQ(cli_.RiskLevelPhone("138").value, std::pair(int64_t{2}, 0.75));
  // Any status but "ok" is a refusal, so the "k" that came with it is dropped and the caller gets
  // an empty string.
  Answer("LockUser", List{"locked", "k"});
  EXPECT_EQ(cli_.LockUser(5), std::pair(false, std::string()));
  // The second entry is a count of nanoseconds: 1500000 is 1.5 ms.
  Answer("PingIP", List{true, 1500000});
  EXPECT_EQ(cli_.PingIP("1.2.3.4"), std::pair(true, std::chrono::nanoseconds(1500000)));
  Answer("AesEncrypt", hprose::Bytes{"\x01\x02"});
  EXPECT_EQ(cli_.AesEncrypt("plain", "key").value, "\x01\x02");
  // Text and key both travel as Hprose bytes, not as strings.
  EXPECT_EQ(Last().args, (List{hprose::Bytes{"plain"}, hprose::Bytes{"key"}}));
  // A reply of the wrong shape is an error of the call, not a crash.
  Answer("RiskLevelPhone", "just text");
  EXPECT_FALSE(cli_.RiskLevelPhone("138").ok());
}

TEST_F(Operations, GarbageRepliesFailOnlyTheirCall) {
  Answer("Test", "fine");
  // In turn: a string declaring more than is left, a huge list count with no items, an unknown
  // tag, a body that is no reply at all, and a reference to a value that was never read.
  for (const char* body : {"Rs99\"short\"z", "Ra2147483647{", "R\xff", "hello", "Rr7;z"}) {
    Raw("UserInfo", body);
    EXPECT_FALSE(cli_.UserInfo(1)) << body;
    // A good call after each bad reply shows that the client still matches requests and replies.
    EXPECT_EQ(cli_.Test("x"), "fine");
  }
  // One connection throughout means that no bad reply made the client drop the link and reconnect.
  EXPECT_EQ(fake_.connections(), 1);
}

// A reply that does not decode, or whose result does not convert, is
// logged with the operation and the reason, and each kind of method answers
// it as its own failure: no record, false with the reason in Msg, or, for
// the plain operations that have none, their empty results.
TEST_F(Operations, RepliesThatDoNotDecodeOrConvertAreLoggedAndAnsweredAsFailures) {
  const std::string game_names_bomb = [] {
    // Twenty thousand ids naming one 16 KB text: some 300 MB once converted.
    std::string map = "m20000{i0;s16384\"" + std::string(16384, 'g') + "\"";
    // References count from the outer list as 0, then "ok" as 1, the map as 2 and the long text as
    // 3; integer keys take no number. Each "r3;" thus costs a few bytes but stands for 16384, and
    // 20000 of them make 327,680,000 bytes.
    for (int i = 1; i < 20000; ++i) map += "i" + std::to_string(i) + ";r3;";
    return "Ra2{s2\"ok\"" + map + "}}z";
  }();
  Raw("GetPkgGameNames", game_names_bomb);
  Raw("UserInfo", "Ra99{1}z");
  // This reply decodes without error; it fails only later, when a string has to become a map.
  Raw("GetProp", "Rs5\"props\"z");
  Raw("Test", "R\xff");
  logs::Init("", "", logs::kInf, false);
  testsupport::FdCapture out(1);
  cli_.Msg = "";
  auto [names, ok] = cli_.GetPkgGameNames(1, 2, 3, "1.0");
  // Msg is copied at once because the lines below overwrite it.
  const std::string names_msg = cli_.Msg;
  const UserLookup lookup = cli_.LookUpUser(7);
  // Set after LookUpUser, so that the check at the end concerns GetProp and Test alone.
  cli_.Msg = "before";
  const std::map<int64_t, int64_t> props = cli_.GetProp(7, {1, 2});
  const std::string test = cli_.Test("x");
  logs::detail::Drain();
  const std::string log = out.Stop();

  EXPECT_FALSE(ok);
  EXPECT_TRUE(names.empty());
  EXPECT_NE(names_msg.find("larger than the reply allows"), std::string::npos) << names_msg;
  EXPECT_TRUE(lookup.reached);
  EXPECT_FALSE(lookup.user);
  EXPECT_TRUE(props.empty());
  EXPECT_EQ(test, "");
  EXPECT_EQ(cli_.Msg, "before") << "plain operations leave Msg alone";
  for (const char* line :
       {"gsdk GetPkgGameNames: hprose: decoded values larger than the reply allows",
        "gsdk UserInfo: hprose: count larger than the data left",
        "gsdk GetProp: hprose: cannot convert string to map", "gsdk Test: hprose: unknown tag"}) {
    EXPECT_NE(log.find(line), std::string::npos) << line << "\n" << log;
  }
}

TEST_F(Operations, ErrorResultsCopyTheirTextOnlyWhereTheyRecordMsg) {
  Fail("GetAccounts", "no accounts");
  Fail("SAFPhone", "no score");
  cli_.Msg = "";
  // Both calls carry the error text in their status; only GetAccounts also copies it to Msg, while
  // SAFPhone leaves Msg empty.
  EXPECT_EQ(cli_.GetAccounts(5).status.message(), "no accounts");
  EXPECT_EQ(cli_.Msg, "no accounts");
  cli_.Msg = "";
  EXPECT_EQ(cli_.SAFPhone("138", {true}).status.message(), "no score");
  EXPECT_EQ(cli_.Msg, "");
}

TEST_F(Operations, RealAuthKeepsStatusMinusOneUntilDecoded) {
  Answer("RealAuth", R"({"status":1,"verify":true,"birthday":"2000-01-01"})");
  RealauthResult result = cli_.RealAuth("110", "张三");
  EXPECT_EQ(result.Status, 1);
  EXPECT_TRUE(result.Verify);
  Answer("RealAuth", "nope");
  result = cli_.RealAuth("110", "张三");
  // The second result starts afresh at -1 and does not keep the 1 of the first call.
  EXPECT_EQ(result.Status, -1);
  EXPECT_NE(cli_.Msg, "nope") << "the decoder's error replaces the reply text";
}

TEST_F(Operations, TheHandleDescriptionHoldsNoKey) {
  std::ostringstream text;
  text << cli_.SetClientInfo(1, 2, 3);
  EXPECT_NE(text.str().find("|1|2|3"), std::string::npos);
  // The key looked for is the AuthKey that SetUp gave the instance.
  EXPECT_EQ(text.str().find("secret-key"), std::string::npos);
  EXPECT_EQ(cli_.Reset().ClientInfo(), "");
}

}  // namespace
}  // namespace korvane::gsdkclient
