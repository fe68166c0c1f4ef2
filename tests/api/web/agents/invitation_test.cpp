/*
 * Checks the two invitation links that staff can request, one made for a phone number and WeChat
 * name, the other for a tag. Requests go through the real route, and OpenLink takes the returned
 * link apart into prefix, record and signature result, so the tests compare the record's text
 * instead of the encoded link. Refusals are compared as whole reply bodies.
 */
#include <chrono>

#include "answers.h"
#include "lists_fixture.h"

namespace korvane::api::web {
namespace {

class InvitationTest : public ListsTest {
 protected:
  void SetUp() override {
    ListsTest::SetUp();
    // This agent owns the phone and the WeChat name that the duplicate cases run into.
    Run("INSERT INTO user (id, phone, wechat_id) VALUES (51, '13900000051', 'wx-taken')");
  }
};

TEST_F(InvitationTest, ChecksComeInTheirOrder) {
  struct Case {
    std::string region;
    httplib::Params form;
    const char* msg;
  };
  // With both fields missing the WeChat name is reported first. The three malformed phones are one
  // digit too long, wrong in the second digit, and ending in a letter.
  const Case cases[] = {
      {"-1", {{"wechat_id", "wx"}, {"phone", "13800138000"}}, "当前登录用户无地区，无法邀请"},
      {"", {{"wechat_id", "wx"}, {"phone", "13800138000"}}, "当前登录用户无地区，无法邀请"},
      {"110101", {}, "微信号不能为空"},
      {"110101", {{"wechat_id", "wx"}}, "电话号码不能为空"},
      {"110101", {{"wechat_id", "wx"}, {"phone", "138001380001"}}, "电话号码格式不正确"},
      {"110101", {{"wechat_id", "wx"}, {"phone", "12800138000"}}, "电话号码格式不正确"},
      {"110101", {{"wechat_id", "wx"}, {"phone", "1380013800a"}}, "电话号码格式不正确"},
      {"110101", {{"wechat_id", "wx-taken"}, {"phone", "13800138000"}}, "微信号已存在"},
      {"110101", {{"wechat_id", "wx"}, {"phone", "13900000051"}}, "电话号码已存在"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(Post("invitation", c.form, {.region = c.region}).body, RefusedEmpty(c.msg)) << c.msg;
}

// Eleven bytes, and the shop's own expression (the one its registration
// uses) found in them.
TEST_F(InvitationTest, PhoneIsElevenBytesHoldingTheShopsExpression) {
  // Both conditions matter. "0015912345678" contains a matching number but has 13 bytes, and
  // "+8615912345" has 11 bytes but no full number. The expression takes a comma as third
  // character, so "15,12345678" passes. The full-width "１" is three bytes long, which makes its
  // case 13 bytes.
  const std::pair<const char*, bool> phones[] = {
      {"13012345678", true},    {"14512345678", true},   {"14912345678", true},   {"15012345678", true},
      {"15912345678", true},    {"16212345678", true},   {"17812345678", true},   {"18012345678", true},
      {"19312345678", true},    {"19512345678", true},   {"15,12345678", true},   {"14012345678", false},
      {"14412345678", false},   {"15412345678", false},  {"16112345678", false},  {"16812345678", false},
      {"17912345678", false},   {"19412345678", false},  {"12912345678", false},  {"11012345678", false},
      {"0015912345678", false}, {"1591234567", false},   {"159123456789", false}, {"+8615912345", false},
      {"1591234567a", false},   {"１5912345678", false},
  };
  for (const auto& [phone, accepted] : phones) {
    Reply r = Post("invitation", {{"wechat_id", std::string("wx-") + phone}, {"phone", phone}});
    if (accepted) {
      EXPECT_EQ(r.json["err"], 0) << phone << " " << r.body;
    } else {
      EXPECT_EQ(r.body, RefusedEmpty("电话号码格式不正确")) << phone;
    }
  }
}

TEST_F(InvitationTest, PhoneLinkCarriesTheEncodedSignedRecord) {
  Reply r =
      Post("invitation", {{"wechat_id", "a&user_id=1"}, {"phone", "13800138000"}}, {.region = "110101"});
  ASSERT_EQ(r.json["err"], 0) << r.body;
  OpenedLink link = OpenLink(r.json["data"]);
  EXPECT_EQ(link.prefix, "http://agent.example.com");
  EXPECT_TRUE(link.signed_ok);
  // "&" and "=" in the WeChat name are percent-encoded, so typed text cannot add a user_id field
  // to the record.
  const std::string head =
      "region=110101&phone=13800138000&wechat_id=a%26user_id%3D1&invitation=1&time_stamp=";
  // This has to stop the test on failure, since the timestamp is cut out of the record right after
  // the head.
  ASSERT_EQ(link.record.rfind(head, 0), 0u) << link.record;
  const int64_t now =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
          .count();
  // The link is stamped from the real clock, hence the five seconds of tolerance.
  EXPECT_NEAR(std::stoll(link.record.substr(head.size())), now, 5);

  std::string altered = r.json["data"].get<std::string>();
  // Picks a digit that differs from the present one in every case, so the link really changes.
  altered[altered.size() - 1] = altered.back() == '0' ? '1' : '0';
  EXPECT_FALSE(OpenLink(altered).signed_ok);

  Reply affid = Post("invitation", {{"wechat_id", "wx2"}, {"phone", "19912345678"}}, {.id = 100288});
  std::string record = OpenLink(affid.json["data"]).record;
  EXPECT_TRUE(record.starts_with("region=110101&phone=19912345678&wechat_id=wx2&invitation=1&time_stamp="))
      << record;
  // Staff 100288 gets one more field, placed after the timestamp.
  EXPECT_TRUE(record.ends_with("&affid=100288")) << record;
}

TEST_F(InvitationTest, TaggedLinkIsForOneStaffMember) {
  // Staff 7 has no region either, yet gets the message about testing, so the staff check comes
  // before the region check.
  EXPECT_EQ(Post("invitationthree", {{"tag", "t"}}, {.id = 7, .region = "-1"}).body,
            RefusedEmpty("功能测试中，无法使用"));
  EXPECT_EQ(Post("invitationthree", {{"tag", "t"}}, {.id = 100032, .region = "-1"}).body,
            RefusedEmpty("当前登录用户无地区，无法邀请"));
  Reply r = Post("invitationthree", {{"tag", "t&x=1"}}, {.id = 100032});
  OpenedLink link = OpenLink(r.json["data"]);
  // This record carries no timestamp, and a missing tag below gives an empty field, not a refusal.
  EXPECT_EQ(link.record, "region=110101&tag=t%26x%3D1");
  EXPECT_TRUE(link.signed_ok);
  EXPECT_EQ(OpenLink(Post("invitationthree", {}, {.id = 100032}).json["data"]).record, "region=110101&tag=");
}

// Without a usable key a link could be forged by anyone: none is issued.
TEST_F(InvitationTest, NoLinkWithoutASigningKey) {
  // The form is otherwise acceptable, so the refusals can only come from the key.
  const httplib::Params form = {{"wechat_id", "wx"}, {"phone", "13800138000"}};
  for (const char* key : {"", "short-key"}) {
    Settings([&](configs::Config& conf) { conf.LinkSignKey = key; });
    EXPECT_EQ(Post("invitation", form).body, RefusedEmpty("err")) << key;
    EXPECT_EQ(Post("invitationthree", {{"tag", "t"}}, {.id = 100032}).body, RefusedEmpty("err")) << key;
  }
}

}  // namespace
}  // namespace korvane::api::web
