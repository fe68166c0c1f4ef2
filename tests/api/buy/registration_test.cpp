// The SMS code step, the registration details and the identity card step,
// through the club admin fake, on a throw-away agent database and Redis
// database 1.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>

#include "api/buy/clock.h"
#include "api/captcha.h"
#include "club_shop_fixture.h"
#include "configs/stores.h"
#include "logs/logs.h"
#include "utils/fd_capture.h"
#include "utils/idcard.h"

namespace korvane::api::buy {
namespace {

// The two days on either side of the new year at which registration stops for one brand.
tools::Day Dec2020() { return tools::Day{std::chrono::year{2020}, std::chrono::month{12}, std::chrono::day{31}}; }
tools::Day Jan2021() { return tools::Day{std::chrono::year{2021}, std::chrono::month{1}, std::chrono::day{1}}; }
// With 2024 as the current year, 2006 is the latest birth year that reaches 18.
tools::Day Mid2024() { return tools::Day{std::chrono::year{2024}, std::chrono::month{6}, std::chrono::day{15}}; }
// Makes the answer to each image known, so Sms can give the right one by default.
std::string FixedCaptcha() { return "ab12"; }
// Agent ids repeat from one throw-away database to the next; each test starts
// a day after the previous one, so no captcha limit of an earlier test holds.
std::atomic<int64_t> captcha_now{0};
int64_t CaptchaNow() { return captcha_now.load(); }

// Follows an agent through registration: NewCaptcha issues an image, Sms trades its answer for a
// code from the club admin fake, and Details spends that code to fill in the agent's row. The
// image answer and the SMS code are both fixed, so a test can get either one wrong on purpose.
class RegistrationTest : public ClubShopTest {
 protected:
  void SetUp() override {
    ClubShopTest::SetUp();
    api::SetCaptchaCodeSource(FixedCaptcha);
    // The clock is only moved forward and never reset, which keeps the tests a day apart.
    captcha_now += 24 * api::kCaptchaHourMs;
    api::SetCaptchaClock(CaptchaNow);
    // The code comes from the service's answer, so each successful Sms leaves 4321 as the valid
    // one.
    Answer("sendMsg", {R"({"status":0,"msg":"ok","data":{"code":"4321"}})"});
  }
  void TearDown() override {
    // These hooks are process-wide and would reach into the next test.
    api::SetCaptchaCodeSource(nullptr);
    api::SetCaptchaClock(nullptr);
    // Cleared for each test, though only one sets the day, so that a failed assertion there cannot
    // leave it set.
    SetToday(nullptr);
    ClubShopTest::TearDown();
  }

  // An image after the pause an agent must leave between two.
  static void NewCaptcha(int64_t agent) {
    // The clock moves before the image is made, otherwise a second Sms of the same agent would
    // come too early. The handler is called directly and its result is not needed.
    captcha_now += api::kCaptchaImageGapMs;
    api::GenerateCaptchaHandler(std::to_string(agent));
  }
  Reply Sms(int64_t agent, const std::string& phone, const std::string& answer = "ab12") {
    NewCaptcha(agent);
    return As(agent, "phonesms", {{"code", answer}, {"phone", phone}});
  }
  // Here code is the one from the text message, sent as phoneSmsCaptcha; the image answer plays no
  // part in this step.
  Reply Details(int64_t agent, const std::string& phone, const std::string& code, const std::string& region2 = "110101",
                const std::string& wechat = "wx1") {
    return As(agent, "setuserinfo",
              {{"region2", region2}, {"wechat_id", wechat}, {"phone", phone}, {"phoneSmsCaptcha", code}});
  }
  // Returns phone, wechat_id, region2 and new_status in that order. NULL is shown as "-" to keep
  // it apart from an empty string. The agent must exist.
  testsupport::Rows::value_type Row(int64_t agent) {
    return Query("SELECT IFNULL(phone, '-'), IFNULL(wechat_id, '-'), region2, new_status FROM user WHERE id = " +
                 std::to_string(agent))[0];
  }
};

TEST_F(RegistrationTest, SmsCodeCompletesTheDetailsOfItsPhoneOnce) {
  const int64_t agent = Agent();
  const std::string id = std::to_string(agent);
  Reply sent = Sms(agent, "15912345678");
  EXPECT_EQ(sent.json["err"], 0) << sent.body;
  EXPECT_EQ(sent.json["msg"], "发送成功，十分钟内有效；");
  // The reply must not give the code away, or the phone would prove nothing.
  EXPECT_EQ(sent.body.find("4321"), std::string::npos);
  EXPECT_EQ(Field(Received("sendMsg")[0], "phone"), "15912345678");
  // Agent, phone and code together form the key, so a lookup with one of them wrong finds nothing.
  EXPECT_EQ(Key(id + "-15912345678-4321"), "1");

  // Another phone does not find the code.
  EXPECT_EQ(Details(agent, "15812345678", "4321").json["msg"], "请求失败请重新尝试！code=>1");
  // A refused code leaves the whole row alone, the status -2 included.
  EXPECT_EQ(Row(agent), (testsupport::Rows::value_type{"-", "-", "0", "-2"}));

  EXPECT_EQ(Details(agent, "15912345678", "4321").json["msg"], "设置成功");
  EXPECT_EQ(Row(agent), (testsupport::Rows::value_type{"15912345678", "wx1", "110101", "3"}));
  // Used once: the key is gone.
  EXPECT_EQ(Key(id + "-15912345678-4321"), "<absent>");
  EXPECT_EQ(Details(agent, "15912345678", "4321").json["msg"], "请求失败请重新尝试！code=>1");
}

TEST_F(RegistrationTest, OnlyAgentsBeingRegisteredMoveToStatusThree) {
  // Pairs of the status before and after: -2 and -1 become 3, while 0, 1 and 3 keep their value
  // although the details are still written.
  for (const auto& [before, after] : std::vector<std::pair<std::string, std::string>>{
           {"-2", "3"}, {"-1", "3"}, {"0", "0"}, {"1", "1"}, {"3", "3"}}) {
    const int64_t agent = Agent("new_status", before);
    ASSERT_EQ(Sms(agent, "15912345678").json["err"], 0);
    EXPECT_EQ(Details(agent, "15912345678", "4321", "440300", "wx" + std::to_string(agent)).json["msg"], "设置成功");
    EXPECT_EQ(Row(agent)[2], "440300");
    EXPECT_EQ(Row(agent)[3], after) << before;
    // The next agent uses the same number, and a phone that another agent holds makes the write
    // fail.
    Run("UPDATE user SET phone = NULL WHERE id = " + std::to_string(agent));
  }
}

TEST_F(RegistrationTest, FifthWrongCodeVoidsTheCode) {
  const int64_t agent = Agent();
  ASSERT_EQ(Sms(agent, "15912345678").json["err"], 0);
  for (int i = 0; i < 5; ++i)
    EXPECT_EQ(Details(agent, "15912345678", "1111").json["msg"], "请求失败请重新尝试！code=>1");
  // The code is the right one, but it comes after five wrong tries and gets the same answer as an
  // unknown code.
  EXPECT_EQ(Details(agent, "15912345678", "4321").json["msg"], "请求失败请重新尝试！code=>1");
  EXPECT_EQ(Row(agent)[0], "-");
}

TEST_F(RegistrationTest, SmsRefusals) {
  const int64_t agent = Agent();
  // An answer of three characters and a missing one get the message without the full stop. A
  // four-character answer that is wrong gets the one with it, so the two refusals can be told
  // apart.
  EXPECT_EQ(As(agent, "phonesms", {{"code", "abc"}, {"phone", "15912345678"}}).json["msg"], "验证码错误");
  EXPECT_EQ(As(agent, "phonesms", {{"phone", "15912345678"}}).json["msg"], "验证码错误");
  // A wrong answer uses the captcha up: the right one fails after it.
  NewCaptcha(agent);
  EXPECT_EQ(As(agent, "phonesms", {{"code", "abcd"}, {"phone", "15912345678"}}).json["msg"], "验证码错误.");
  EXPECT_EQ(As(agent, "phonesms", {{"code", "ab12"}, {"phone", "15912345678"}}).json["msg"], "验证码错误.");
  // None of the four refusals may reach the service and send a message.
  EXPECT_TRUE(Received("sendMsg").empty());

  Answer("sendMsg", {"", 500});
  // A failed request ends in "!" and an answer that cannot be read ends in ".". Sms makes a new
  // image each time, since the last one is used up.
  EXPECT_EQ(Sms(agent, "15912345678").json["msg"], "发送失败请稍后重试!");
  Answer("sendMsg", {"not json"});
  EXPECT_EQ(Sms(agent, "15912345678").json["msg"], "发送失败请稍后重试.");
}

TEST_F(RegistrationTest, DetailsRefusals) {
  const int64_t agent = Agent();
  ASSERT_EQ(Sms(agent, "15912345678").json["err"], 0);
  EXPECT_EQ(Details(agent, "15912345678", "4321", "x").json["msg"], "参数错误 err:region2");
  // Five digits are one short of the region codes accepted elsewhere, such as 110101.
  EXPECT_EQ(Details(agent, "15912345678", "4321", "11010").json["msg"], "参数错误 err:region2");
  // No wechat_id is sent. The rest of the message is left open: rfind from position 0 gives 0 only
  // when the text starts with the prefix.
  EXPECT_EQ(As(agent, "setuserinfo", {{"region2", "110101"}, {"phone", "15912345678"}, {"phoneSmsCaptcha", "4321"}})
                .json["msg"]
                .get<std::string>()
                .rfind("参数错误 err:", 0),
            0u);
  // Refused details do not spend the code, so the agent can correct the form and send it again.
  EXPECT_EQ(Key(std::to_string(agent) + "-15912345678-4321"), "1");
  EXPECT_EQ(Row(agent), (testsupport::Rows::value_type{"-", "-", "0", "-2"}));

  // A phone another agent holds: the write fails and the code stays usable.
  Agent("phone", "'15912345678'");
  EXPECT_EQ(Details(agent, "15912345678", "4321").json["msg"], "请求失败请重新尝试！");
  EXPECT_EQ(Key(std::to_string(agent) + "-15912345678-4321"), "1");
  EXPECT_EQ(Row(agent), (testsupport::Rows::value_type{"-", "-", "0", "-2"}));
}

TEST_F(RegistrationTest, PhoneExpressionAsTheShopPageHasIt) {
  const int64_t agent = Agent();
  // The expression is looked for inside the value, so extra digits before or after a number pass,
  // and so does a comma in third place. A number starting with 12 or 154 or one digit short does
  // not.
  const std::vector<std::pair<std::string, bool>> phones = {
      {"15912345678", true},   {"0015912345678", true}, {"1591234567899", true}, {"15,12345678", true},
      {"12912345678", false},  {"1591234567", false},   {"15412345678", false},  {"abc", false},
  };
  for (const auto& [phone, matches] : phones) {
    // No code was sent, so a phone that passes the check goes on to fail at the code lookup. That
    // answer is what shows it passed.
    EXPECT_EQ(Details(agent, phone, "9999").json["msg"], matches ? "请求失败请重新尝试！code=>1" : "手机号格式错误!")
        << phone;
  }
}

// Whatever goes wrong with a phone, no log line shows it.
TEST_F(RegistrationTest, NoLogLineShowsThePhone) {
  logs::Init("", "", logs::kInf, false);
  const std::string phone = "15912345678";
  const int64_t agent = Agent();
  const std::string id = std::to_string(agent);
  Agent("phone", "'" + phone + "'");
  const std::string no_code = "请求失败请重新尝试！code=>1";

  // Descriptor 1 is standard output, where the log lines are expected. What the test does up to
  // Stop is captured.
  testsupport::FdCapture out(1);
  Answer("sendMsg", {"not json"});
  EXPECT_EQ(Sms(agent, phone).json["msg"], "发送失败请稍后重试.");
  Answer("sendMsg", {R"({"status":0,"msg":"ok","data":{"code":"4321"}})"});
  ASSERT_EQ(Sms(agent, phone).json["err"], 0);
  EXPECT_EQ(Details(agent, phone, "1111").json["msg"], no_code);
  // Plants a key for the wrong code with a value other than "1". The lookup then finds it but must
  // refuse it, with answer 2 instead of 1.
  ASSERT_TRUE(configs::Rds()->Set(id + "-" + phone + "-1111", "2", std::chrono::seconds(60)).ok());
  EXPECT_EQ(Details(agent, phone, "1111").json["msg"], "请求失败请重新尝试！code=>2");
  // Another agent holds the phone: the store's refusal quotes it.
  EXPECT_EQ(Details(agent, phone, "4321").json["msg"], "请求失败请重新尝试！");
  // With the wrong 1111 above, these make at least five misses, so the right code is void
  // afterwards.
  for (int i = 0; i < 4; ++i) EXPECT_EQ(Details(agent, phone, "0000").json["msg"], no_code);
  EXPECT_EQ(Details(agent, phone, "4321").json["msg"], no_code);
  const std::string text = out.Stop();

  EXPECT_EQ(text.find(phone), std::string::npos) << text;
  // A log with nothing in it would pass the check above. These lines prove that each failure was
  // logged, with the phone masked.
  for (const char* line :
       {"SendSMS2:", "phone *********: no such code", "phone ********* holds another value",
        "Duplicate entry '*********'", "voided after wrong codes: agent "})
    EXPECT_NE(text.find(line), std::string::npos) << line << "\n" << text;
}

TEST_F(RegistrationTest, VeliskStoppedRegistrationByDate) {
  Brand("velisk");
  const int64_t agent = Agent();
  SetToday(Dec2020);
  // On the last day of 2020 the request gets past the date and fails at WeChat. No code was ever
  // sent, yet the answer is not about the code, so WeChat is asked first.
  EXPECT_EQ(Details(agent, "15912345678", "4321").json["msg"], "微信服务器故障，获取用户信息失败");
  SetToday(Jan2021);
  // The form is empty and the answer is still about the date, so the date is checked before the
  // fields.
  EXPECT_EQ(As(agent, "setuserinfo", {}).json["msg"], "已停止注册分销商。");
  // The SMS step still works.
  EXPECT_EQ(Sms(agent, "15912345678").json["err"], 0);
}

// Covers the step that stores a real name and an identity number. The day is fixed in 2024 because
// the age check depends on it and results would otherwise change with the calendar.
class IdCardTest : public ClubShopTest {
 protected:
  void SetUp() override {
    ClubShopTest::SetUp();
    SetToday(Mid2024);
  }
  void TearDown() override {
    SetToday(nullptr);
    ClubShopTest::TearDown();
  }
  Reply Give(int64_t agent, const std::string& name, const std::string& idcard) {
    return As(agent, "setidcard", {{"name", name}, {"idcard", idcard}});
  }
  // A valid 18-character number born in `year`.
  static std::string Number(const std::string& year) {
    // Six digits of region, four of year, 0101 for the first of January and 001 make 17; the check
    // character is the eighteenth.
    const std::string body = "110105" + year + "0101001";
    return body + std::string(utils::IdCardCheckCharacter(body));
  }
};

TEST_F(IdCardTest, StoresNameAndNumberOnce) {
  const int64_t agent = Agent();
  const std::string number = Number("1980");
  Reply r = Give(agent, "张三丰", number);
  EXPECT_EQ(r.json["err"], 0) << r.body;
  EXPECT_EQ(r.json["msg"], "ok");
  EXPECT_EQ(Query("SELECT real_name, idcard FROM user WHERE id = " + std::to_string(agent))[0],
            (testsupport::Rows::value_type{"张三丰", number}));
  EXPECT_EQ(Give(agent, "张三丰", number).json["msg"], "身份证信息已存在");
  // The number is taken for other agents too, not just for the one who gave it.
  EXPECT_EQ(Give(Agent(), "李四", number).json["msg"], "身份证信息已存在");
  // Without the other brand set, the service is not asked.
  EXPECT_TRUE(Received("userInfo2").empty());
}

TEST_F(IdCardTest, ChecksInOrder) {
  const int64_t agent = Agent();
  struct Case {
    std::string name, idcard, msg;
  };
  // The name is checked before the number. One and five characters fall outside 2 to 4. Born in
  // 2007, an agent counts as 17 in 2024. The last two cases lack the check character or have a
  // wrong one.
  const std::vector<Case> cases = {
      {"", Number("1980"), "请填写姓名"},
      {"张", Number("1980"), "姓名为2-4个汉字"},
      {"欧阳小明白", Number("1980"), "姓名为2-4个汉字"},
      {"张三", "", "请填写身份证号码"},
      {"张三", "110105200", "身份证号码不正确"},
      {"张三", Number("2007"), "未满18岁不可注册！"},
      {"张三", "110105800101001", "未满18岁不可注册！"},
      {"张三", Number("1980").substr(0, 17), "身份证号码不正确"},
      {"张三", Number("1980").substr(0, 17) + "0", "身份证号码不正确"},
  };
  for (const Case& test : cases)
    EXPECT_EQ(Give(agent, test.name, test.idcard).json["msg"], test.msg) << test.name << " " << test.idcard;
  // One look after the loop is enough: a single accepted case would have filled the column.
  EXPECT_EQ(Query("SELECT IFNULL(idcard, '-') FROM user WHERE id = " + std::to_string(agent))[0][0], "-");

  // Years only: born in 2006 passes in 2024; names are counted in code points.
  EXPECT_EQ(Give(agent, "欧阳小明", Number("2006")).json["msg"], "ok");
  // Letters pass although the message speaks of Chinese characters; the length alone decides.
  EXPECT_EQ(Give(Agent(), "Bob", Number("1990")).json["msg"], "ok");
  // Four code points but 16 bytes in UTF-8, so a count of bytes would refuse the name.
  EXPECT_EQ(Give(Agent(), "\U0001F600\U0001F600\U0001F600\U0001F600", Number("1991")).json["msg"], "ok");
}

TEST_F(IdCardTest, VeliskAsksTheServiceFirst) {
  Brand("velisk");
  const int64_t agent = Agent();
  Answer("userInfo2", {R"({"status":0,"is_exist":false})"});
  // The name is refused, yet the service has already been asked, with an empty number.
  EXPECT_EQ(Give(agent, "", "").json["msg"], "请填写姓名");
  ASSERT_EQ(Received("userInfo2").size(), 1u);
  EXPECT_EQ(Field(Received("userInfo2")[0], "idcard"), "");

  Answer("userInfo2", {R"({"status":0,"is_exist":true})"});
  EXPECT_EQ(Give(agent, "张三", Number("1980")).json["msg"], "您已注册游戏用户，无法注册澜岳分销平台！");
  // The list of received requests grows over the test, so the second call is at index 1.
  EXPECT_EQ(Field(Received("userInfo2")[1], "idcard"), Number("1980"));
  Answer("userInfo2", {"", 502});
  EXPECT_EQ(Give(agent, "张三", Number("1980")).json["msg"], "接口请求失败；502 Bad Gateway");
  // An answer that does not decode says nothing against the number.
  Answer("userInfo2", {"<html>"});
  // This can succeed with the number used above only because the refused attempts stored nothing.
  EXPECT_EQ(Give(agent, "张三", Number("1980")).json["msg"], "ok");
}

}  // namespace
}  // namespace korvane::api::buy
