/*
 * Pins the exact bytes of the JSON answers handlers send and of database rows rendered as JSON.
 * Envelope cases run one answer function against a fresh in-memory request and compare the whole
 * body. The rendering test needs no request: it passes rows through ToJson and then Render.
 */
#include "comm/envelope.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "comm/json.h"
#include "comm/request.h"

namespace korvane::comm {
namespace {

// The checks on status and content type are EXPECTs, so a mismatch is recorded and the body is
// still returned for the caller to compare. A refusal such as BindFailed must therefore answer 200
// as well.
std::string Answered(const std::function<void(router::Context&)>& answer) {
  testsupport::FakeRequest req("POST", "");
  answer(req.c());
  EXPECT_EQ(req.c().StatusCode(), 200);
  EXPECT_EQ(req.c().AnswerContentType(), "application/json; charset=utf-8");
  return req.c().AnswerBody();
}

TEST(EnvelopeTest, Bytes) {
  // The keys are added in an order that is not alphabetical, so a sorting JSON type would put
  // "datas" before "total" and fail the field order case.
  Json record = Json::object();
  record["total"] = 2;
  record["datas"] = Json::array();
  record["statistics"] = nullptr;
  struct Case {
    const char* name;
    std::function<void(router::Context&)> answer;
    std::string body;
  };
  const Case cases[] = {
      {"data never set", [](router::Context& c) { MsgData(c, 1, "失败"); },
       R"({"err":1,"data":null,"msg":"失败"})"},
      {"empty list", [](router::Context& c) { MsgData(c, 0, Json::array(), "ok"); },
       R"({"err":0,"data":[],"msg":"ok"})"},
      {"empty map", [](router::Context& c) { MsgData(c, 0, Json::object(), "ok"); },
       R"({"err":0,"data":{},"msg":"ok"})"},
      {"record keeps field order", [&](router::Context& c) { MsgData(c, 0, record, "ok"); },
       R"({"err":0,"data":{"total":2,"datas":[],"statistics":null},"msg":"ok"})"},
      {"tags and ampersand", [](router::Context& c) { MsgData(c, 1, Json("<a href=\"x\">&</a>"), "<b>"); },
       R"({"err":1,"data":"\u003ca href=\"x\"\u003e\u0026\u003c/a\u003e","msg":"\u003cb\u003e"})"},
      {"line and paragraph separators", [](router::Context& c) { MsgData(c, 0, "a\u2028b\u2029c"); },
       R"({"err":0,"data":null,"msg":"a\u2028b\u2029c"})"},
      {"invalid UTF-8", [](router::Context& c) { MsgData(c, 0, "a\xFF\xC3(b"); },
       "{\"err\":0,\"data\":null,\"msg\":\"a\xEF\xBF\xBD\xEF\xBF\xBD(b\"}"},
      {"control characters", [](router::Context& c) { MsgData(c, 0, "\t\n\x01\"\\"); },
       R"({"err":0,"data":null,"msg":"\t\n\u0001\"\\"})"},
      {"prize list", [](router::Context& c) { GoodData(c, 0, Json::array({1}), 3, "ok"); },
       R"({"err":0,"data":[1],"lottery":3,"msg":"ok"})"},
      {"draw without hash", [](router::Context& c) { JoinData(c, 0, nullptr, 9, 2, "奖<品>", "参加成功!"); },
       R"({"err":0,"hash":null,"id":9,"type":2,"name":"奖\u003c品\u003e","msg":"参加成功!"})"},
      {"draw with hash", [](router::Context& c) { JoinData(c, 0, "Xy7", 9, 1, "券", "参加成功!"); },
       R"({"err":0,"hash":"Xy7","id":9,"type":1,"name":"券","msg":"参加成功!"})"},
      {"bare list", [](router::Context& c) { JSON(c, 200, Json::array()); }, "[]"},
  };
  for (const Case& tc : cases) EXPECT_EQ(Answered(tc.answer), tc.body) << tc.name;
}

TEST(EnvelopeTest, BindFailedAnswersErr1WithTheBinderText) {
  EXPECT_EQ(Answered([](router::Context& c) { BindFailed(c, "Key: 'uid' failed"); }),
            R"({"err":1,"data":null,"msg":"参数错误 err:Key: 'uid' failed"})");
}

TEST(RenderTest, RowsInAscendingByteOrder) {
  // By byte value B is 42, _ is 5F, a is 61 and C3 comes last, in hex.
  db::OneRow row{{"b", "2"}, {"a", "1"}, {"B", "3"}, {"\xC3\xA9", "4"}, {"_", "5"}, {"id", ""}};
  EXPECT_EQ(Render(ToJson(row)),
            "{\"B\":\"3\",\"_\":\"5\",\"a\":\"1\",\"b\":\"2\",\"id\":\"\",\"\xC3\xA9\":\"4\"}");
  EXPECT_EQ(Render(ToJson(db::Results{row, {}})).substr(0, 7), "[{\"B\":\"");
  EXPECT_EQ(Render(ToJson(db::Results{{}, {}})), "[{},{}]");

  // An empty result keeps its shape, [] or {}, while a failed one gives null.
  EXPECT_EQ(Render(ToJson(db::Results{})), "[]");
  EXPECT_EQ(Render(ToJson(db::OneRow{})), "{}");
  EXPECT_EQ(Render(ToJson(Result<db::Results>{})), "[]");
  EXPECT_EQ(Render(ToJson(Result<db::OneRow>{})), "{}");
  EXPECT_EQ(Render(ToJson(Result<db::Results>::Fail("gone"))), "null");
  EXPECT_EQ(Render(ToJson(Result<db::OneRow>::Fail("gone"))), "null");
}

}  // namespace
}  // namespace korvane::comm
