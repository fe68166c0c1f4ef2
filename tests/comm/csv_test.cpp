#include "comm/csv.h"

#include <gtest/gtest.h>

#include <memory>

#include "configs/configs.h"
#include "router/engine.h"
#include "support/loopback.h"

namespace korvane::comm {
namespace {

TEST(Csv, OnlyFieldsThatWouldBreakTheLineAreQuoted) {
  const std::pair<std::string, std::string> cases[] = {
      {"plain", "plain"},
      {"", ""},
      {"中文 -_'", "中文 -_'"},
      {"a,b", "\"a,b\""},
      {"say \"hi\"", "\"say \"\"hi\"\"\""},
      {"two\r\nlines", "\"two\r\nlines\""},
      {"cr\r", "\"cr\r\""},
      {"\n", "\"\n\""},
  };
  for (const auto& [field, written] : cases) {
    for (CsvKind kind : {CsvKind::kAsIs, CsvKind::kFreeText}) {
      std::string out;
      AppendCsvField(out, field, kind);
      EXPECT_EQ(out, written) << field;
    }
  }
}

TEST(Csv, FreeTextNeverStartsAsAFormula) {
  struct Case {
    std::string field, free_text, as_is;
  };
  const Case cases[] = {
      {"=1+1", "'=1+1", "=1+1"},
      {"+86", "'+86", "+86"},
      {"-cmd", "'-cmd", "-cmd"},
      {"@x", "'@x", "@x"},
      {"\tx", "'\tx", "\tx"},
      {"\rx", "\"'\rx\"", "\"\rx\""},
      {"=HYPERLINK(\"http://x\")", "\"'=HYPERLINK(\"\"http://x\"\")\"", "\"=HYPERLINK(\"\"http://x\"\")\""},
      {"-a,b", "\"'-a,b\"", "\"-a,b\""},
      {"=a\nb", "\"'=a\nb\"", "\"=a\nb\""},
      {"-12.5", "'-12.5", "-12.5"},
      {"-", "-", "-"},  // the mark of a missing name: alone it runs as nothing
      {"--", "'--", "--"},
      {"a=1", "a=1", "a=1"},
      {" =1", " =1", " =1"},
      {"'=1", "'=1", "'=1"},
      {"张=三", "张=三", "张=三"},
  };
  for (const Case& tc : cases) {
    std::string free_text, as_is;
    AppendCsvField(free_text, tc.field, CsvKind::kFreeText);
    AppendCsvField(as_is, tc.field, CsvKind::kAsIs);
    EXPECT_EQ(free_text, tc.free_text) << tc.field;
    EXPECT_EQ(as_is, tc.as_is) << tc.field;
  }
}

TEST(Csv, EachFieldIsWrittenAsItsColumnSays) {
  const CsvColumns columns = {AsIs("编号"), FreeText("姓名"), AsIs("差异"), FreeText("备注")};
  EXPECT_EQ(CsvHeader(columns), "编号,姓名,差异,备注\r\n");
  std::string line;
  AppendCsvLine(line, columns, {"-3", "=SUM(A1:A9)", "-12", "@x,y"});
  EXPECT_EQ(line, "-3,'=SUM(A1:A9),-12,\"'@x,y\"\r\n");
  line.clear();
  AppendCsvLine(line, columns, {"1", "", "a,b", "-"});
  EXPECT_EQ(line, "1,,\"a,b\",-\r\n");
  // A field past the last column is taken for what it may be: typed text.
  line.clear();
  AppendCsvLine(line, {AsIs("编号")}, {"-1", "-1", ""});
  EXPECT_EQ(line, "-1,'-1,\r\n");
}

class CsvDownload : public ::testing::Test {
 protected:
  void SetUp() override {
    auto conf = std::make_shared<configs::Config>();
    conf->Export = 1;
    configs::ReplaceConf(conf);
    engine_.GET("/file", [this](router::Context& c) {
      if (!ExportAllowed(c)) return;
      SendCsv(c, "文件.csv", {AsIs("甲"), FreeText("乙")}, [this](const CsvEmit& emit) -> Status {
        for (int i = 0; i < rows_; ++i) {
          if (!emit({std::to_string(i), std::string(100, 'x')})) return {};
        }
        return fail_ ? Status::Fail("cursor broke") : Status{};
      });
    });
    loopback_ = std::make_unique<testsupport::Loopback>(engine_);
  }
  void TearDown() override {
    loopback_.reset();
    configs::ReplaceConf(std::make_shared<configs::Config>());
  }

  router::Engine engine_;
  std::unique_ptr<testsupport::Loopback> loopback_;
  int rows_ = 0;
  bool fail_ = false;
};

TEST_F(CsvDownload, RowsArriveWholeAndInOrder) {
  rows_ = 20000;
  auto res = loopback_->client().Get("/file");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->get_header_value("Content-Type"), "application/octet-stream");
  EXPECT_EQ(res->get_header_value("Transfer-Encoding"), "chunked");
  EXPECT_EQ(res->get_header_value("Content-Disposition"), "attachment; filename=文件.csv");
  EXPECT_EQ(res->body.size(), 9 + 20000 * 103 + (10 * 1 + 90 * 2 + 900 * 3 + 9000 * 4 + 10000 * 5));
  EXPECT_EQ(res->body.substr(0, 9), "甲,乙\r\n");
  EXPECT_EQ(res->body.substr(res->body.size() - 108), "19999," + std::string(100, 'x') + "\r\n");
}

TEST_F(CsvDownload, AFailingReadBreaksTheDownloadOff) {
  for (int rows : {0, 3, 2000}) {
    rows_ = rows;
    fail_ = true;
    auto res = loopback_->client().Get("/file");
    EXPECT_FALSE(res) << rows;
  }
}

TEST_F(CsvDownload, ExportSettingGatesTheFile) {
  configs::ReplaceConf(std::make_shared<configs::Config>());
  auto res = loopback_->client().Get("/file");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->body, "无权访问");
}

}  // namespace
}  // namespace korvane::comm
