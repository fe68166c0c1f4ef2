/*
 * Checks how a Binder reads request fields into variables and tests them against rules written as
 * a comma-separated text. The method and content type decide whether a field comes from the form,
 * the query or a JSON body, and a field that is absent leaves its variable as it was. The tables
 * build a FakeRequest, bind it, and compare the error text, or the bound values where no error is
 * expected. Errors gather in the Binder while fields are bound and are asked for once at the end.
 * One test sends the same binding through a running server, where the error becomes the reply's
 * msg.
 */
#include "comm/bind.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "comm/envelope.h"
#include "comm/request.h"
#include "router/engine.h"
#include "support/loopback.h"

namespace korvane::comm {
namespace {

struct Login {
  std::string user_name;
  // The default is neither 0 nor a value any row sends, so a result of 7 shows that the field was
  // left untouched, while an empty form number shows as 0.
  int64_t p = 7;
};

// Returns nothing when both fields bind. A failure in user_name does not stop p from being read,
// since Error is asked only after both.
std::optional<std::string> BindLogin(router::Context& c, Login& rec) {
  Binder b(c);
  b.Text("user_name", rec.user_name, "required,min=4,max=20");
  b.Int("p", rec.p, "max=100");
  return b.Error();
}

const char* const kJson = "application/json";
const char* const kForm = "application/x-www-form-urlencoded";
const char* const kMultipart = "multipart/form-data";

// A Body holds the raw text first, the parsed form values second and, last, an error met while
// reading it. Both helpers leave that error empty; the row for an unreadable body fills it in by
// hand.
router::Body Form(router::Values form) { return router::Body{"", std::move(form), {}, ""}; }
router::Body Raw(std::string raw) { return router::Body{std::move(raw), {}, {}, ""}; }

TEST(BinderTest, SourcesRulesAndErrors) {
  struct Case {
    const char* name;
    const char* method;
    const char* content_type;
    router::Body body;
    // The only source for GET. For a form it fills in the keys the body lacks, and for JSON it is
    // ignored.
    router::Values query;
    std::string error;  // a part of the error; "" when the record binds
    // This and p are compared only when no error is expected; rows that fail carry "" and 0 as
    // fillers.
    std::string user_name;
    int64_t p;
  };
  const std::string required =
      "Key: 'user_name' Error:Field validation for 'user_name' failed on the 'required' tag";
  // Lengths count characters, not bytes: 张三李四 is 12 bytes but passes min=4 as four characters,
  // while 张三李 fails although it is 9 bytes long. A form number may carry a plus sign, so "+5"
  // gives 5, and an empty one is 0. JSON is stricter about types: a number is not taken for a
  // text, nor "5" for a number, and null counts as absent, so p keeps its 7.
  const std::vector<Case> cases = {
      {"form", "POST", kForm, Form({{"user_name", {"abcd"}}}), {}, "", "abcd", 7},
      {"four Chinese characters are four",
       "POST",
       kForm,
       Form({{"user_name", {"张三李四"}}}),
       {},
       "",
       "张三李四",
       7},
      {"three are too few",
       "POST",
       kForm,
       Form({{"user_name", {"张三李"}}}),
       {},
       "failed on the 'min' tag",
       "",
       0},
      {"too long",
       "POST",
       kForm,
       Form({{"user_name", {std::string(21, 'x')}}}),
       {},
       "on the 'max' tag",
       "",
       0},
      {"missing tells only required", "POST", kForm, Form({}), {}, required, "", 0},
      {"body before query",
       "POST",
       kForm,
       Form({{"user_name", {"body"}}}),
       {{"user_name", {"query"}}},
       "",
       "body",
       7},
      {"query when the body lacks the key",
       "PUT",
       "",
       Form({}),
       {{"user_name", {"query"}}, {"p", {"+5"}}},
       "",
       "query",
       5},
      {"GET binds the query only",
       "GET",
       kForm,
       Form({{"user_name", {"body"}}}),
       {{"user_name", {"query"}}},
       "",
       "query",
       7},
      {"number that does not parse",
       "POST",
       kForm,
       Form({{"user_name", {"abcd"}}, {"p", {"1x"}}}),
       {},
       "p: parsing \"1x\": invalid syntax",
       "",
       0},
      {"empty number is 0", "POST", kForm, Form({{"user_name", {"abcd"}}, {"p", {""}}}), {}, "", "abcd", 0},
      {"number over max",
       "POST",
       kForm,
       Form({{"user_name", {"abcd"}}, {"p", {"101"}}}),
       {},
       "'p' failed on the 'max'",
       "",
       0},
      {"number out of range",
       "POST",
       kForm,
       Form({{"user_name", {"abcd"}}, {"p", {"99999999999999999999"}}}),
       {},
       "value out of range",
       "",
       0},
      {"multipart then query",
       "POST",
       kMultipart,
       Form({{"user_name", {"part"}}}),
       {{"p", {"3"}}},
       "",
       "part",
       3},
      {"json", "POST", kJson, Raw(R"({"user_name":"abcd","p":5,"other":[1]})"), {}, "", "abcd", 5},
      {"json null is absent", "POST", kJson, Raw(R"({"user_name":"abcd","p":null})"), {}, "", "abcd", 7},
      {"json ignores the query", "POST", kJson, Raw("{}"), {{"user_name", {"query"}}}, required, "", 0},
      {"json number for a text",
       "POST",
       kJson,
       Raw(R"({"user_name":1234})"),
       {},
       "json: cannot unmarshal number into field user_name of type string",
       "",
       0},
      {"json text for a number",
       "POST",
       kJson,
       Raw(R"({"user_name":"abcd","p":"5"})"),
       {},
       "json: cannot unmarshal string into field p of type int",
       "",
       0},
      {"json fraction for a number",
       "POST",
       kJson,
       Raw(R"({"user_name":"abcd","p":1.5})"),
       {},
       "cannot unmarshal number into field p",
       "",
       0},
      {"broken json", "POST", kJson, Raw(R"({"user_name":"secret)"), {}, "json: syntax error at byte", "", 0},
      {"json that is no object", "POST", kJson, Raw("[1]"), {}, "cannot unmarshal array", "", 0},
      {"empty json body", "POST", kJson, Raw(""), {}, "json: empty body", "", 0},
      {"body that could not be read",
       "POST",
       kMultipart,
       router::Body{"", {}, {}, "http: malformed request body"},
       {},
       "http: malformed request body",
       "",
       0},
  };
  for (const Case& tc : cases) {
    testsupport::FakeRequest req(tc.method, tc.content_type, tc.body, tc.query);
    // A new record for each row, so that p starts at its default again and no value is carried
    // over.
    Login rec;
    auto err = BindLogin(req.c(), rec);
    if (tc.error.empty()) {
      EXPECT_FALSE(err) << tc.name << ": " << err.value_or("");
      EXPECT_EQ(rec.user_name, tc.user_name) << tc.name;
      EXPECT_EQ(rec.p, tc.p) << tc.name;
    } else {
      // This must stop the test, because the next lines read the error and there would be none.
      ASSERT_TRUE(err) << tc.name;
      EXPECT_NE(err->find(tc.error), std::string::npos) << tc.name << ": " << *err;
      // The row with broken JSON has this word in its body, so an error that quoted the body would
      // be caught here.
      EXPECT_EQ(err->find("secret"), std::string::npos) << tc.name << ": the body stays out of the error";
    }
  }
}

// A number that does not fit is told by its field in the binder's words,
// never by the parser's text.
TEST(BinderTest, NumbersThatDoNotFitAreToldByTheirField) {
  struct Case {
    const char* content_type;
    router::Body body;
    // Compared whole, unlike in the table above, so any words of the parser around it would fail
    // the row.
    std::string error;
  };
  // The values sit just outside a limit. 1e309 is too large for a double; 9223372036854775808 is
  // one more than an int64_t holds and 18446744073709551615 still fits an unsigned one;
  // -9223372036854775809 is one below the lowest. In a nested value the outermost key is named, so
  // [1e999] under "n" is told as "deep", and a list at the top has no field to name. 1.5 is within
  // range and fails on its type instead.
  const std::vector<Case> cases = {
      {kJson, Raw(R"({"user_name":"abcd","p":1e309})"), "json: p: value out of range"},
      {kJson, Raw(R"({"p":-1e400,"user_name":"abcd"})"), "json: p: value out of range"},
      {kJson, Raw(R"({"user_name":"abcd","deep":{"n":[1e999]}})"), "json: deep: value out of range"},
      {kJson, Raw("[1e999]"), "json: number out of range"},
      {kJson, Raw(R"({"user_name":"abcd","p":99999999999999999999})"), "json: p: value out of range"},
      {kJson, Raw(R"({"user_name":"abcd","p":18446744073709551615})"), "json: p: value out of range"},
      {kJson, Raw(R"({"user_name":"abcd","p":9223372036854775808})"), "json: p: value out of range"},
      {kJson, Raw(R"({"user_name":"abcd","p":-9223372036854775809})"), "json: p: value out of range"},
      {kJson, Raw(R"({"user_name":"abcd","p":1e20})"), "json: p: value out of range"},
      {kJson, Raw(R"({"user_name":"abcd","p":1.5})"),
       "json: cannot unmarshal number into field p of type int"},
      {kForm, Form({{"user_name", {"abcd"}}, {"p", {"99999999999999999999"}}}),
       "p: parsing \"99999999999999999999\": value out of range"},
  };
  for (const Case& tc : cases) {
    testsupport::FakeRequest req("POST", tc.content_type, tc.body);
    Login rec;
    EXPECT_EQ(BindLogin(req.c(), rec).value_or("<bound>"), tc.error) << tc.body.raw;
  }

  // 99999999999 fits an int64_t but not a 32-bit int, so the range of the variable itself is
  // checked too, after the JSON number has been read.
  testsupport::FakeRequest narrow("POST", kJson, Raw(R"({"n":99999999999})"));
  int n = 0;
  Binder b(narrow.c());
  b.Int("n", n);
  EXPECT_EQ(b.Error().value_or("<bound>"), "n: value out of range");
  EXPECT_EQ(OutOfRange("number"), "number: value out of range");
}

TEST(BinderTest, RequiredNumberAndLengthRules) {
  // A required number must not be 0, so an id that was sent as "0" still fails. The room has five
  // characters and fails len=6; the code has six, in 18 bytes, and passes.
  testsupport::FakeRequest req("POST", kForm,
                               Form({{"id", {"0"}}, {"room", {"12345"}}, {"code", {"一二三四五六"}}}));
  int id = 0;
  std::string room, code;
  Binder b(req.c());
  b.Int("id", id, "required").Text("room", room, "len=6").Text("code", code, "len=6");
  // Failures are listed in the order the fields were bound, with a line break between them and
  // none at the end.
  EXPECT_EQ(b.Error().value_or(""),
            "Key: 'id' Error:Field validation for 'id' failed on the 'required' tag\n"
            "Key: 'room' Error:Field validation for 'room' failed on the 'len' tag");
}

TEST(BinderTest, MailAddressAndOneOfRules) {
  struct Case {
    std::string email;
    std::string type;
    std::string error;  // "" when both bind
  };
  const std::string email_failed =
      "Key: 'email' Error:Field validation for 'email' failed on the 'email' tag";
  const std::string type_failed = "Key: 'type' Error:Field validation for 'type' failed on the 'oneof' tag";
  // An empty address fails required alone, without a second line for the email rule. The refused
  // addresses lack a part, have an empty domain label or one that starts with a hyphen, or hold a
  // space, a line break, angle brackets or a letter outside ASCII. A line break let through could
  // add a header to a mail. The type 99999 begins with the permitted 9999, so the whole value has
  // to match.
  const std::vector<Case> cases = {
      {"a.b+c@mail.example.com", "9999", ""},
      {"x_y@example-1.cn", "1", ""},
      {"", "4", "Key: 'email' Error:Field validation for 'email' failed on the 'required' tag"},
      {"plain", "9998", email_failed},
      {"@example.com", "1", email_failed},
      {"a@", "1", email_failed},
      {"a@b..com", "1", email_failed},
      {"a@-b.com", "1", email_failed},
      {"a b@example.com", "1", email_failed},
      {"a@example.com\r\nBcc: x@evil.com", "1", email_failed},
      {"<a@example.com>", "1", email_failed},
      {"张@example.com", "1", email_failed},
      {"a@example.com", "5", type_failed},
      {"a@example.com", "0", type_failed},
      {"a@example.com", "99999", type_failed},
  };
  for (const Case& tc : cases) {
    testsupport::FakeRequest req("POST", kForm, Form({{"email", {tc.email}}, {"type", {tc.type}}}));
    std::string email;
    int64_t type = 0;
    Binder b(req.c());
    // Commas part the rules, so the choices of oneof are parted by spaces.
    b.Text("email", email, "required,email").Int("type", type, "oneof=1 4 9998 9999");
    EXPECT_EQ(b.Error().value_or(""), tc.error) << tc.email << " / " << tc.type;
  }
  // The same rule on a text variable compares words instead of numbers.
  testsupport::FakeRequest texts("POST", kForm, Form({{"kind", {"b"}}}));
  std::string kind;
  Binder b(texts.c());
  b.Text("kind", kind, "oneof=a b");
  EXPECT_FALSE(b.Error());
}

TEST(BinderTest, OptionalFieldsTellAbsentFromEmpty) {
  testsupport::FakeRequest req("POST", kForm,
                               Form({{"nickname", {""}}, {"status", {"0"}}, {"password", {"abc"}}}));
  // An optional stays empty when the request lacks the field, which lets a handler tell "not sent"
  // from "set to nothing".
  std::optional<std::string> nickname, remark, password;
  std::optional<int64_t> status, type;
  Binder b(req.c());
  b.Text("nickname", nickname)
      .Text("remark", remark, "required")
      .Int("status", status)
      .Int("type", type, "required");
  b.Text("password", password, "max=2");
  // An optional without a value is not equal to "", so this holds only if the empty field was
  // stored. The status of 0 below is checked the same way.
  EXPECT_EQ(nickname, "");
  EXPECT_EQ(remark, std::nullopt) << "rules of an absent field are not checked";
  EXPECT_EQ(status, 0);
  EXPECT_EQ(type, std::nullopt);
  // Password is the one failure: "abc" is sent and breaks max=2, while required on the two absent
  // fields adds nothing.
  EXPECT_EQ(b.Error().value_or(""),
            "Key: 'password' Error:Field validation for 'password' failed on the 'max' tag");

  // In JSON, null leaves the optional empty without an error. The text "9" is not converted: the
  // optional stays empty as well, but the error names the field.
  testsupport::FakeRequest json("POST", kJson, Raw(R"({"status":null,"remark":"r","type":"9"})"));
  std::optional<std::string> json_remark;
  std::optional<int64_t> json_status, json_type;
  Binder jb(json.c());
  jb.Int("status", json_status).Text("remark", json_remark).Int("type", json_type);
  EXPECT_EQ(json_status, std::nullopt);
  EXPECT_EQ(json_remark, "r");
  EXPECT_EQ(json_type, std::nullopt);
  EXPECT_NE(jb.Error().value_or("").find("cannot unmarshal string into field type"), std::string::npos);
}

TEST(BinderTest, ThroughTheServer) {
  // Declared before the server that runs on it, and so destroyed after it.
  router::Engine engine;
  engine.ANY("/login", [](router::Context& c) {
    Login rec;
    // Leaves the handler once the failure is answered, so that a request gets one reply.
    if (auto err = BindLogin(c, rec)) return BindFailed(c, *err);
    MsgData(c, 0, rec.user_name + "/" + std::to_string(rec.p));
  });
  testsupport::Loopback server(engine);

  // The body is 13 bytes long and ends where a value should begin, so the error is told at byte
  // 14, just past the end.
  auto broken = server.client().Post("/login", R"({"user_name":)", kJson);
  ASSERT_TRUE(broken);
  // A failed binding is still answered with status 200; the err field of the body tells the
  // client.
  EXPECT_EQ(broken->status, 200);
  EXPECT_EQ(broken->body, R"({"err":1,"data":null,"msg":"参数错误 err:json: syntax error at byte 14"})");

  auto overflow = server.client().Post("/login", R"({"user_name":"abcd","p":1e309})", kJson);
  ASSERT_TRUE(overflow);
  EXPECT_EQ(overflow->body, R"({"err":1,"data":null,"msg":"参数错误 err:json: p: value out of range"})");

  // The name is escaped as UTF-8, three bytes to a character, and must count as four characters
  // after decoding. p is missing from the form and comes from the query.
  auto form = server.client().Post("/login?p=9", "user_name=%E5%BC%A0%E4%B8%89%E6%9D%8E%E5%9B%9B", kForm);
  ASSERT_TRUE(form);
  EXPECT_EQ(form->body, R"({"err":0,"data":null,"msg":"张三李四/9"})");

  // The two empty texts are the file name and content type, which makes these plain fields and not
  // uploads.
  httplib::MultipartFormDataItems items = {{"user_name", "parts", "", ""}, {"p", "4", "", ""}};
  auto multipart = server.client().Post("/login", items);
  ASSERT_TRUE(multipart);
  EXPECT_EQ(multipart->body, R"({"err":0,"data":null,"msg":"parts/4"})");
}

TEST(SplitTest, KeepsEmptyParts) {
  // An empty text is one empty part, not none, so the result has at least one element even here.
  EXPECT_EQ(Split("", ","), std::vector<std::string>{""});
  EXPECT_EQ(Split("a,,b,", ","), (std::vector<std::string>{"a", "", "b", ""}));
  // The separator is matched as a whole: at single semicolons this would give three parts.
  EXPECT_EQ(Split("1;;2", ";;"), (std::vector<std::string>{"1", "2"}));
}

}  // namespace
}  // namespace korvane::comm
