#include "configs/stores.h"

#include <atomic>

#include "configs/region.h"
#include "configs/settings.h"
#include "db/clickhouse.h"
#include "db/mysql.h"
#include "logs/logs.h"

namespace korvane::configs {

namespace {

template <class T>
class Slot {
 public:
  explicit Slot(std::shared_ptr<T> initial) : value_(std::move(initial)) {}
  std::shared_ptr<T> Get() const { return value_.load(); }
  void Set(std::shared_ptr<T> value) { value_.store(std::move(value)); }

 private:
  std::atomic<std::shared_ptr<T>> value_;
};

Slot<db::Database>& MaindbSlot() {
  static Slot<db::Database> slot(db::Unopened("main"));
  return slot;
}
Slot<db::Database>& ZhanJidbSlot() {
  static Slot<db::Database> slot(db::Unopened("zhanji"));
  return slot;
}
Slot<db::Database>& ClickHousedbSlot() {
  static Slot<db::Database> slot(db::Unopened("clickhouse"));
  return slot;
}
Slot<db::Database>& ClickHouseLogdbSlot() {
  static Slot<db::Database> slot(db::Unopened("clickhouse_log"));
  return slot;
}
Slot<db::Database>& FenroddbSlot() {
  static Slot<db::Database> slot(db::Unopened("fenrod"));
  return slot;
}
// Before the first opening the client has no server to reach, so every call
// fails.
Slot<db::Redis>& RdsSlot() {
  static Slot<db::Redis> slot(std::make_shared<db::Redis>(db::Redis::Options{"", 0, "", 0}));
  return slot;
}
// Before the first opening the client has no endpoint, so every query fails.
Slot<cloudlog::Client>& LogClientSlot() {
  static Slot<cloudlog::Client> slot(std::make_shared<cloudlog::Client>("", "", ""));
  return slot;
}

std::string Masked(const std::string& secret) { return secret.empty() ? "" : std::string(kMasked); }

// No handle when the pool cannot be made; a failed ping still gives one.
Result<std::shared_ptr<db::Database>> connMySQL(const Mysql& section, const std::string& database) {
  db::MysqlOptions options;
  options.user = section.Username;
  options.password = section.Password;
  options.addr = section.Addr;
  options.database = database;
  options.max_open = static_cast<int>(section.MaxOpen);
  options.max_idle = static_cast<int>(section.MaxIdle);
  options.connect_timeout = static_cast<int>(section.ConnectTimeout);
  options.read_timeout = static_cast<int>(section.ReadTimeout);
  options.write_timeout = static_cast<int>(section.WriteTimeout);
  options.pool_wait = static_cast<int>(section.PoolWait);
  return db::OpenMysql(options);
}

// A store that cannot be opened still gets a handle, one whose operations
// fail, so that readers never meet a null handle.
std::shared_ptr<db::Database> OrUnopened(std::shared_ptr<db::Database> handle, const std::string& name) {
  return handle ? std::move(handle) : db::Unopened(name);
}

// One more pool from its settings; a failure is logged and the handle is
// published all the same.
Status OpenNamedMysql(const Mysql& section, const std::string& database, Slot<db::Database>& slot) {
  auto [handle, st] = connMySQL(section, database);
  slot.Set(OrUnopened(std::move(handle), database));
  if (!st.ok()) logs::Error(database, ":", st);
  return st;
}

std::shared_ptr<db::Database> OpenClickHouse(const ClickHouse& section) {
  db::ClickHouseOptions options;
  options.host = section.Host;
  options.username = section.Username;
  options.password = section.Password;
  options.database = section.Database;
  options.read_timeout = static_cast<int>(section.ReadTimeout);
  options.write_timeout = static_cast<int>(section.WriteTimeout);
  auto handle = db::OpenClickHouse(options);
  logs::Info("ck-init:", "{Host:" + section.Host + " Database:" + section.Database +
                             " Username:" + section.Username + "}");
  return handle;
}

}  // namespace

std::shared_ptr<db::Database> Maindb() { return MaindbSlot().Get(); }
std::shared_ptr<db::Database> ZhanJidb() { return ZhanJidbSlot().Get(); }
void SetZhanJidb(std::shared_ptr<db::Database> db) { ZhanJidbSlot().Set(std::move(db)); }
std::shared_ptr<db::Database> ClickHousedb() { return ClickHousedbSlot().Get(); }
std::shared_ptr<db::Database> ClickHouseLogdb() { return ClickHouseLogdbSlot().Get(); }
std::shared_ptr<db::Database> Fenroddb() { return FenroddbSlot().Get(); }
std::shared_ptr<db::Redis> Rds() { return RdsSlot().Get(); }
std::shared_ptr<cloudlog::Client> LogClient() { return LogClientSlot().Get(); }

void initLogService(const Config& conf) {
  auto client = std::make_shared<cloudlog::Client>(conf.Logs.Endpoint, conf.Logs.AccessKeyId, conf.Logs.AccessKey);
  logs::Info("LogClient:", client->Describe());
  LogClientSlot().Set(std::move(client));
}

// The three pools open independently: an unreachable `zhanji` still lets
// `main` open. The first error is returned.
Status InitMysql(const Config& conf) {
  const Mysql& m = conf.Mysql;
  auto [obj, obj_status] = connMySQL(m, m.Database);
  db::SetObj(OrUnopened(obj, "mysql"));
  logs::Info("ZHUKU:", m.Username, "|", Masked(m.Password), "|", m.Addr, "|", m.Database, "|", m.MaxOpen, "|",
             m.MaxIdle);
  if (!obj_status.ok()) logs::Error(obj_status.message());
  if (obj) LoadRegions(*obj);

  Status zhanji = OpenNamedMysql(conf.ZhanJi, "zhanji", ZhanJidbSlot());
  Status main = OpenNamedMysql(conf.Main, "main", MaindbSlot());
  return !zhanji.ok() ? zhanji : main;
}

void initFenrod(const Config& conf) {
  if (conf.Fenrod.Addr.empty()) {
    FenroddbSlot().Set(db::Unopened("fenrod"));
    return;
  }
  // Its statements name their schema, so the section's `db` is only where
  // the connections start.
  auto [handle, st] = connMySQL(conf.Fenrod, conf.Fenrod.Database);
  FenroddbSlot().Set(OrUnopened(std::move(handle), "fenrod"));
  logs::Info("fenrod-init:", conf.Fenrod.Username, "|", Masked(conf.Fenrod.Password), "|", conf.Fenrod.Addr, "|",
             conf.Fenrod.Database);
  if (!st.ok()) logs::Error("fenrod:", st);
}

void initRedis(const Config& conf) {
  auto client = std::make_shared<db::Redis>(db::Redis::Options{
      conf.Redis.Host, static_cast<int>(conf.Redis.Port), conf.Redis.Pwd, static_cast<int>(conf.Redis.Db)});
  logs::Info("redis-init:", client->Describe());
  RdsSlot().Set(std::move(client));
}

void initClickHouse(const Config& conf) { ClickHousedbSlot().Set(OpenClickHouse(conf.Clickhouse)); }
void initClickHouseLog(const Config& conf) { ClickHouseLogdbSlot().Set(OpenClickHouse(conf.ClickhouseLog)); }

void OpenStores(const Config& conf) {
  initLogService(conf);
  if (Status st = InitMysql(conf); !st.ok()) logs::Error(st.message());
  initFenrod(conf);
  initRedis(conf);
  initClickHouse(conf);
  initClickHouseLog(conf);
}

}  // namespace korvane::configs
