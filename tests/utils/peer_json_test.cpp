/*
 * These tests pin how PeerJson reads a document field by field into variables of the caller. Read
 * is the path they share: it parses the body, chains the field calls and asks for the status at
 * the end.
 */
#include "utils/peer_json.h"

#include <gtest/gtest.h>

namespace korvane::utils {
namespace {

// The starting values differ from what the rows decode, so a field that was left alone can be told
// from one that was filled.
struct Record {
  std::string status = "unset";
  int64_t count = -1;
  std::string inner = "unset";
};

Status Read(const std::string& body, Record& r) {
  auto [doc, st] = PeerJson::Parse(body);
  if (!st.ok()) return st;
  // The chain is not checked step by step, because an error is kept until status() is asked. That
  // includes errors of the nested reader: {"nested":{"inner":[]}} makes the whole read fail.
  doc.Text("status", r.status).Int("count", r.count).Object("nested", [&](PeerJson& n) {
    n.Text("inner", r.inner);
  });
  return doc.status();
}

TEST(PeerJson, DecodesAsThePeersClientsDo) {
  struct Case {
    const char* body;
    bool ok;
    const char* status;
    int64_t count;
    const char* inner;
  };
  // Field names match in either case, but an exact match wins over a folded one. Null or absent
  // fields leave their target untouched, and a null document does the same for the whole record. A
  // wrong type, a fraction or a number too large for int64_t is an error; 18446744073709551615 is
  // 2^64 - 1.
  const Case cases[] = {
      {R"({"status":"1","count":3,"nested":{"inner":"x"}})", true, "1", 3, "x"},
      {R"({"STATUS":"1","Count":3,"NESTED":{"Inner":"x"}})", true, "1", 3, "x"},
      {R"({"Status":"folded","status":"exact"})", true, "exact", -1, "unset"},
      {R"({"status":"1","unknown":[1,2],"other":{}})", true, "1", -1, "unset"},
      {R"({"status":null,"count":null,"nested":null})", true, "unset", -1, "unset"},
      {"null", true, "unset", -1, "unset"},
      {R"({"status":[]})", false, "", 0, ""},
      {R"({"status":1})", false, "", 0, ""},
      {R"({"count":"3"})", false, "", 0, ""},
      {R"({"count":1.5})", false, "", 0, ""},
      {R"({"count":18446744073709551615})", false, "", 0, ""},
      {R"({"nested":{"inner":[]}})", false, "", 0, ""},
      {R"({"nested":"text"})", false, "", 0, ""},
      {"[]", false, "", 0, ""},
      {"not json", false, "", 0, ""},
      {"", false, "", 0, ""},
  };
  for (const auto& c : cases) {
    Record r;
    Status st = Read(c.body, r);
    EXPECT_EQ(st.ok(), c.ok) << c.body << " " << st.message();
    // What the record holds after a failure is left open, so the values in the failing rows are
    // not compared.
    if (!c.ok || !st.ok()) continue;
    EXPECT_EQ(r.status, c.status) << c.body;
    EXPECT_EQ(r.count, c.count) << c.body;
    EXPECT_EQ(r.inner, c.inner) << c.body;
  }
}

TEST(PeerJson, ErrorsNameTheFieldButNotTheBody) {
  Record r;
  Status st = Read(R"({"nested":{"inner":["secret-value"]}})", r);
  ASSERT_FALSE(st.ok());
  EXPECT_NE(st.message().find("inner"), std::string::npos) << st.message();
  EXPECT_EQ(st.message().find("secret-value"), std::string::npos) << st.message();
  // Here the text ends inside a string, so the parser itself fails, and its message must not quote
  // the input either.
  st = Read(R"({"broken": "secret-value)", r);
  EXPECT_EQ(st.message().find("secret-value"), std::string::npos) << st.message();
}

}  // namespace
}  // namespace korvane::utils
