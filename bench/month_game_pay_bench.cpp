// Runs MonthAvgGamePayReport on seeded databases for bench/month_game_pay.sh
// and prints its wall time, its peak memory above the process's size before
// the run, and the number of ClickHouse queries it made:
//   bench_month_game_pay <agent db> <ck db> <day>
#include <atomic>
#include <chrono>
#include <iostream>
#include <memory>
#include <string>

#include "crontab/month_reports.h"
#include "db/clickhouse.h"
#include "job_bench.h"
#include "logs/logs.h"

using namespace korvane;

namespace {

// Counts the statements sent through a handle.
class Counting : public db::Database {
 public:
  explicit Counting(std::shared_ptr<db::Database> inner) : inner_(std::move(inner)) {}
  Result<db::Results> Select(std::string_view q, const db::Args& a) override {
    // Counted before forwarding, so a statement that fails is counted too.
    ++count;
    return inner_->Select(q, a);
  }
  Status Query(std::string_view q, const db::Args& a,
               const std::function<bool(const std::vector<std::string>&, const db::RawRow&)>& each) override {
    // One streamed query counts once, however many rows reach `each`.
    ++count;
    return inner_->Query(q, a, each);
  }
  Result<db::ExecResult> Exec(std::string_view q, const db::Args& a) override {
    ++count;
    return inner_->Exec(q, a);
  }
  // The transaction comes straight from the inner handle, so statements sent through it do not
  // raise the count.
  Result<std::unique_ptr<db::Tx>> Begin() override { return inner_->Begin(); }
  Status Ping() override { return inner_->Ping(); }
  void Close() override { inner_->Close(); }
  std::atomic<int> count{0};

 private:
  std::shared_ptr<db::Database> inner_;
};

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::cerr << "usage: bench_month_game_pay <agent db> <ck db> <day>\n";
    return 2;
  }
  logs::Init("", "", logs::kErr, false);
  crontab::Env env;
  env.main = bench::Mysql(argv[1]);
  env.game = env.main;
  // Kept under its own type because `count` is read from it after the run; `env` gets the same
  // object, so its statements show up here.
  auto ck = std::make_shared<Counting>(
      db::OpenClickHouse({bench::Env("KORVANE_CLICKHOUSE_ADDR", "127.0.0.1:18123"), "", "", argv[2], 0, 0}));
  env.clickhouse_log = ck;
  env.pay_sucess_table = std::string(argv[2]) + ".pay_sucess";
  env.today = tools::LocalToday();

  // Read after the handles are made, so what they already occupy is not charged to the report.
  const long idle = bench::StatusKb("VmRSS");
  const auto start = std::chrono::steady_clock::now();
  Status st = crontab::MonthAvgGamePayReport(env, argv[3]);
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  // VmHWM is the highest resident size of the whole process life, so a peak reached during the
  // setup would show here too. Both MB figures are whole-number divisions: idle 20480 kB and peak
  // 72000 kB print 70 MB and 50 MB above idle.
  std::cout << "MonthAvgGamePayReport " << (st.ok() ? "ok" : "failed: " + st.message()) << "  time " << seconds
            << " s  peak RSS " << bench::StatusKb("VmHWM") / 1024 << " MB (above idle "
            << (bench::StatusKb("VmHWM") - idle) / 1024 << " MB)  ClickHouse queries " << ck->count << "\n";
  return st.ok() ? 0 : 1;
}
