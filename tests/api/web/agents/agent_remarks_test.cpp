// Staff remarks, the WeChat account name and the signed WeChat change link.
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include "agent_fixture.h"

namespace korvane::api::web {
namespace {

std::string Base64(const std::string& bytes) {
  // EVP_EncodeBlock writes 4 characters for each started group of 3 bytes and then a NUL, so the
  // buffer is one byte longer than the text. For 4 input bytes that is 4 * ((4 + 2) / 3) + 1 = 9.
  std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  int n =
      EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                      reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
  // The returned length leaves out the NUL, so this cut drops it; left in, it would be signed and
  // sent as part of the text.
  out.resize(static_cast<size_t>(n));
  return out;
}

// Turns the 32-byte HMAC-SHA256 into 64 lowercase hex digits; `two` holds one byte's two digits
// and the NUL that snprintf adds.
std::string HmacHex(const std::string& data, const std::string& key) {
  unsigned char mac[32];
  unsigned int length = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()),
       reinterpret_cast<const unsigned char*>(data.data()), data.size(), mac, &length);
  std::string hex;
  char two[3];
  for (unsigned int i = 0; i < length; ++i) {
    std::snprintf(two, sizeof two, "%02x", mac[i]);
    hex += two;
  }
  return hex;
}

// Base64's "+", "/" and "=" as a query value carries them.
std::string EscapeBase64(const std::string& text) {
  std::string out;
  for (char ch : text) {
    // Form decoding reads a bare "+" as a space, which would change the data that the signature
    // covers.
    if (ch == '+') {
      out += "%2B";
    } else if (ch == '/') {
      out += "%2F";
    } else if (ch == '=') {
      out += "%3D";
    } else {
      out += ch;
    }
  }
  return out;
}

using RemarkTest = AgentTest;

TEST_F(RemarkTest, RemarksAreLoggedAndTheLatestIsRecordedOnTheAgent) {
  EXPECT_EQ(Post("savemark", {{"id", "12"}, {"mark", "first"}}).body,
            R"({"err":0,"data":"2024-05-20 10:00:00","msg":"ok"})");
  agent_test_now = LocalUnix("2024-05-20 10:05:00");
  EXPECT_EQ(Post("savemark", {{"id", "12"}, {"mark", "<b>老代理&</b>"}}, {1, {"110101"}}).body,
            R"({"err":0,"data":"2024-05-20 10:05:00","msg":"ok"})");
  auto rows =
      database_->Query("SELECT id, type, user_id, promoter, mark, ext, time FROM ctl_log ORDER BY id");
  ASSERT_EQ(rows.size(), 2u);
  // The id is taken from the row itself instead of being fixed here; the check on last_remark_id
  // below then ties the agent to that same row. The mark is expected with its tags and "&" just as
  // typed.
  EXPECT_EQ(rows[1], (testsupport::Rows::value_type{rows[1][0], "0", "12", "7", "<b>老代理&</b>", "",
                                                    "2024-05-20 10:05:00"}));
  EXPECT_EQ(One("SELECT CONCAT(last_remark_id, ' ', last_remark_time) FROM user WHERE id = 12"),
            rows[1][0] + " 2024-05-20 10:05:00");
}

TEST_F(RemarkTest, RemarkLengthIsCountedInCharacters) {
  std::string longest;
  // "备" takes three bytes in UTF-8, so 128 of them are 384 bytes and still pass, while one more
  // ASCII letter makes 129 characters and is refused.
  for (int i = 0; i < 128; ++i) longest += "备";
  EXPECT_EQ(Post("savemark", {{"id", "12"}, {"mark", longest}}).json["err"], 0);
  EXPECT_EQ(One("SELECT mark FROM ctl_log"), longest);
  const std::string before = Snapshot();
  EXPECT_EQ(Post("savemark", {{"id", "12"}, {"mark", longest + "a"}}).body,
            RefusedEmpty("备注信息长度不能大于128"));
  EXPECT_EQ(Snapshot(), before);
}

TEST_F(RemarkTest, RemarkRefusals) {
  struct Case {
    const char* id;
    const char* mark;
    AgentStaff staff;
    const char* msg;
  };
  // "12abc" must be answered like an unknown agent, not read as agent 12 by its leading digits.
  const Case cases[] = {
      {"", "m", {}, "分销商id不能为空"},        {"12", "", {}, "备注信息不能为空"},
      {"99", "m", {}, "分销商不存在"},          {"12abc", "m", {}, "分销商不存在"},
      {"14", "m", {1, {"110101"}}, "没有权限"}, {"12", "m", {1}, "没有权限"},
  };
  const std::string before = Snapshot();
  for (const Case& k : cases) {
    EXPECT_EQ(Post("savemark", {{"id", k.id}, {"mark", k.mark}}, k.staff).body, RefusedEmpty(k.msg)) << k.id;
  }
  EXPECT_EQ(Snapshot(), before);
}

TEST_F(RemarkTest, WechatAccountName) {
  struct Case {
    const char* id;
    AgentStaff staff;
    std::string body;
  };
  const Case cases[] = {
      {"12", {4}, R"({"err":0,"data":"wx-12","msg":"ok"})"},
      {"13", {}, RefusedEmpty("查询为空")},
      {"99", {}, RefusedEmpty("查询为空")},
      {"", {}, RefusedEmpty("分销商id不能为空")},
      {"12", {1, {"120000"}}, RefusedEmpty("没有权限")},
  };
  for (const Case& k : cases) EXPECT_EQ(Post("getwechat", {{"id", k.id}}, k.staff).body, k.body) << k.id;
}

TEST_F(RemarkTest, ChangeLinkCarriesTheRecordAndItsSignature) {
  // The record's time comes from the test clock, so the whole link can be predicted. The signature
  // is taken over the Base64 text before escaping, so a reader of the link has to undo the
  // escaping before checking it.
  const std::string record = "user_id=12&promoter=7&time_stamp=" + std::to_string(LocalUnix(kNow));
  const std::string data = Base64(record);
  const std::string link =
      "http://agent.example.com/page?data=" + EscapeBase64(data) + "&sign=" + HmacHex(data, kLinkKey);
  // The reply writes "&" as \u0026.
  const std::string rendered = link.substr(0, link.find('&')) + "\\u0026" + link.substr(link.find('&') + 1);
  EXPECT_EQ(Post("changewechat", {{"id", "12"}}, {9998}).body,
            R"({"err":0,"data":")" + rendered + R"(","msg":"ok"})");

  struct Case {
    const char* id;
    AgentStaff staff;
    const char* msg;
  };
  // A region list also binds type 9999, which is refused here for agent 12 with only 120000. Agent
  // 14 gets the same answer as the unknown id 99.
  const Case cases[] = {
      {"12", {1, {"110101"}}, "没有权限"},    {"12", {4}, "没有权限"},
      {"12", {9999, {"120000"}}, "没有权限"}, {"", {}, "id不能为空"},
      {"14", {}, "分销商状态不正确"},         {"99", {}, "分销商状态不正确"},
  };
  for (const Case& k : cases) {
    EXPECT_EQ(Post("changewechat", {{"id", k.id}}, k.staff).body, RefusedEmpty(k.msg)) << k.id;
  }
}

// Without a usable key a link could be forged by anyone: none is issued.
TEST_F(RemarkTest, NoChangeLinkWithoutASigningKey) {
  for (const char* key : {"", "short-key"}) {
    // The copy keeps every other setting, so the key alone can turn the link down.
    auto conf = std::make_shared<configs::Config>(*configs::Conf());
    conf->LinkSignKey = key;
    configs::ReplaceConf(conf);
    EXPECT_EQ(Post("changewechat", {{"id", "12"}}, {9998}).body, RefusedEmpty("err")) << key;
  }
}

}  // namespace
}  // namespace korvane::api::web
