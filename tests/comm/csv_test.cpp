#include "comm/csv.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>

#include "configs/configs.h"
#include "db/mysql.h"
#include "router/engine.h"
#include "support/loopback.h"
#include "support/mysql_processes.h"
#include "support/raw_socket.h"
#include "support/testenv.h"
#include "support/wait.h"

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
    std::string out;
    AppendCsvField(out, field);
    EXPECT_EQ(out, written) << field;
  }
}

TEST(Csv, NoCellStartsAsAFormula) {
  const std::pair<std::string, std::string> cases[] = {
      {"=1+1", "'=1+1"},
      {"=cmd|' /C calc'!A0", "'=cmd|' /C calc'!A0"},
      {"@SUM(1+1)", "'@SUM(1+1)"},
      {"-2+3", "'-2+3"},
      {"-cmd", "'-cmd"},
      {"+86 10", "'+86 10"},
      {"\tx", "'\tx"},
      {"\t5", "'\t5"},
      {"\rx", "\"'\rx\""},
      {"=HYPERLINK(\"http://x\")", "\"'=HYPERLINK(\"\"http://x\"\")\""},
      {"-a,b", "\"'-a,b\""},
      {"=a\nb", "\"'=a\nb\""},
      // Almost numbers.
      {"+", "'+"},
      {"--", "'--"},
      {"+-1", "'+-1"},
      {"-.", "'-."},
      {"-1.2.3", "'-1.2.3"},
      {"-1e5", "'-1e5"},
      {"-5 ", "'-5 "},
      // Plain numbers, the mark of no value, dates and ids stand byte for byte.
      {"-5", "-5"},
      {"+1", "+1"},
      {"3.50", "3.50"},
      {"-12.5", "-12.5"},
      {"-100.00", "-100.00"},
      {"-.5", "-.5"},
      {"+8613800000555", "+8613800000555"},
      {"-", "-"},
      {"2024-03-01 10:00:00", "2024-03-01 10:00:00"},
      {"1001", "1001"},
      {"a=1", "a=1"},
      {" =1", " =1"},
      {"'=1", "'=1"},
      {"张=三", "张=三"},
  };
  for (const auto& [field, written] : cases) {
    std::string out;
    AppendCsvField(out, field);
    EXPECT_EQ(out, written) << field;
  }
}

TEST(Csv, HeaderAndLinesEndInCrLf) {
  const CsvColumns columns = {"编号", "姓名", "差异", "备注"};
  EXPECT_EQ(CsvHeader(columns), "编号,姓名,差异,备注\r\n");
  std::string line;
  AppendCsvLine(line, {"-3", "=SUM(A1:A9)", "-1+2", "@x,y"});
  EXPECT_EQ(line, "-3,'=SUM(A1:A9),'-1+2,\"'@x,y\"\r\n");
  line.clear();
  AppendCsvLine(line, {"1", "", "a,b", "-"});
  EXPECT_EQ(line, "1,,\"a,b\",-\r\n");
  // Fields past the last column follow the same rule.
  line.clear();
  AppendCsvLine(line, {"-1", "=1", ""});
  EXPECT_EQ(line, "-1,'=1,\r\n");
}

class CsvDownload : public ::testing::Test {
 protected:
  void SetUp() override {
    auto conf = std::make_shared<configs::Config>();
    conf->Export = 1;
    configs::ReplaceConf(conf);
    engine_.GET("/file", [this](router::Context& c) {
      if (!ExportAllowed(c)) return;
      SendCsv(c, "文件.csv", {"甲", "乙"}, [this](const CsvEmit& emit) -> Status {
        for (int i = 0; i < rows_; ++i) {
          if (!emit({std::to_string(i), std::string(100, 'x')})) return {};
        }
        return fail_ ? Status::Fail("cursor broke") : Status{};
      });
    });
    // A long statement's rows: a short one every 20 ms for 20 s, less in
    // all than a chunk.
    engine_.GET("/slow", [this](router::Context& c) {
      SendCsv(c, "慢.csv", {"甲"}, [this](const CsvEmit& emit) -> Status {
        for (int i = 0; i < 1000; ++i) {
          std::this_thread::sleep_for(std::chrono::milliseconds(20));
          if (!emit({std::to_string(i)})) {
            slow_stopped_ = true;
            break;
          }
        }
        slow_ended_ = std::chrono::steady_clock::now();
        return {};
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
  // The slow file's rows: when its reading ended, and whether because the
  // client had gone.
  std::atomic<std::chrono::steady_clock::time_point> slow_ended_{};
  std::atomic<bool> slow_stopped_{false};
  // Read by the handler on a worker, which may still be ending the last
  // download broken off when the test sets the next one.
  std::atomic<int> rows_{0};
  std::atomic<bool> fail_{false};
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

// A client that leaves once the head has come: the download learns it at
// its next write, and stops reading its rows, also when they come too
// slowly to fill a chunk.
TEST_F(CsvDownload, ADownloadWhoseClientLeftStopsReadingSoon) {
  const int client = testsupport::Connect(loopback_->port());
  ASSERT_GE(client, 0);
  testsupport::Send(client, "GET /slow HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_EQ(testsupport::StatusOf(testsupport::ReadSome(client, std::chrono::seconds(10))),
            "HTTP/1.1 200 OK");
  ::close(client);
  const auto left = std::chrono::steady_clock::now();
  ASSERT_TRUE(
      testsupport::WaitUntil([&] { return slow_ended_.load() != std::chrono::steady_clock::time_point{}; },
                             std::chrono::seconds(30)));
  EXPECT_TRUE(slow_stopped_);
  EXPECT_LT(slow_ended_.load() - left, std::chrono::seconds(2))
      << "the rows were read on after the client left";
}

TEST_F(CsvDownload, ExportSettingGatesTheFile) {
  configs::ReplaceConf(std::make_shared<configs::Config>());
  auto res = loopback_->client().Get("/file");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->body, "无权访问");
}

// Downloads from MariaDB whose statement sorts before its first row: a
// whole table's worth of rows, each a hundredth of a second to find, in
// random order, so that the first row comes after 100 s. The pool has
// one download slot.
class CsvStoreDownload : public ::testing::Test {
 protected:
  void SetUp() override {
    const db::MysqlOptions server{
        testsupport::MysqlUser(), testsupport::MysqlPassword(), testsupport::MysqlAddr(), "", 1, 1};
    auto [admin, admin_st] = db::OpenMysql(server);
    ASSERT_TRUE(admin_st.ok()) << admin_st.message();
    admin_ = admin;
    db::MysqlOptions options = server;
    options.database = database_.Name();
    options.max_open = options.max_idle = 4;
    auto [db, st] = db::OpenMysql(options);
    ASSERT_TRUE(st.ok()) << st.message();
    db_ = db;
    engine_.GET("/sorted", [this](router::Context& c) {
      std::shared_ptr<db::Database> download = db_;
      if (Status st = db::ForDownload(download); !st.ok()) return c.Text(503, st.message());
      SendCsv(c, "排序.csv", {"甲"}, [download, marker = marker_](const CsvEmit& emit) {
        return download->Query(
            "SELECT seq FROM seq_1_to_10000 WHERE SLEEP(0.01) = 0 AND '" + marker + "' <> '' ORDER BY RAND()",
            {}, [&](const std::vector<std::string>&, const db::RawRow& row) {
              return emit({row.values[0].value_or("")});
            });
      });
    });
    loopback_ = std::make_unique<testsupport::Loopback>(engine_);
  }
  void TearDown() override {
    // A statement left running would hold a worker, which the engine's end waits for.
    if (admin_) {
      for (const std::string& id : testsupport::Running(*admin_, marker_)) admin_->Exec("KILL QUERY " + id);
    }
    loopback_.reset();
    if (db_) db_->Close();
  }

  // A client that has asked for the sorted file.
  int Ask() {
    const int client = testsupport::Connect(loopback_->port());
    testsupport::Send(client, "GET /sorted HTTP/1.1\r\nHost: x\r\n\r\n");
    return client;
  }

  testsupport::FreshMysqlDatabase database_{"defense"};
  const std::string marker_ = database_.Name() + "_sorted";
  std::shared_ptr<db::Database> db_, admin_;
  router::Engine engine_;
  std::unique_ptr<testsupport::Loopback> loopback_;
};

// The client leaves once the head has come, while the statement sorts: the
// statement is stopped in the server at once, not when its first row
// comes, and the next download has the slot.
TEST_F(CsvStoreDownload, AClientThatLeavesBeforeTheFirstRowStopsTheStatement) {
  const int client = Ask();
  ASSERT_GE(client, 0);
  EXPECT_EQ(testsupport::StatusOf(testsupport::ReadSome(client, std::chrono::seconds(10))),
            "HTTP/1.1 200 OK");
  ASSERT_TRUE(testsupport::WaitUntil([&] { return !testsupport::Running(*admin_, marker_).empty(); }));
  ::close(client);
  EXPECT_TRUE(testsupport::WaitUntil([&] { return testsupport::Running(*admin_, marker_).empty(); },
                                     std::chrono::seconds(10)))
      << "the statement runs on after its client left";

  // A download still in its slot would keep the next one waiting for it
  // (5 s), then refused. The next is left in its statement too, which is
  // waited for: once the server stops, no client's leaving is noticed.
  const int next = Ask();
  ASSERT_GE(next, 0);
  EXPECT_EQ(testsupport::StatusOf(testsupport::ReadSome(next, std::chrono::seconds(20))), "HTTP/1.1 200 OK");
  ASSERT_TRUE(testsupport::WaitUntil([&] { return !testsupport::Running(*admin_, marker_).empty(); }));
  ::close(next);
  EXPECT_TRUE(testsupport::WaitUntil([&] { return testsupport::Running(*admin_, marker_).empty(); },
                                     std::chrono::seconds(10)))
      << "the next statement runs on after its client left";
}

}  // namespace
}  // namespace korvane::comm
