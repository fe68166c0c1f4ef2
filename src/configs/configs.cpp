#include "configs/configs.h"

#include <sys/stat.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <mutex>

#include "agollo/agollo.h"
#include "configs/paymap.h"
#include "configs/reload.h"
#include "configs/settings.h"
#include "configs/stores.h"
#include "gsdkclient/gsdk.h"
#include "gsdkclient/gsdkclient.h"
#include "gsdkclient/reply_memory.h"
#include "logs/logs.h"
#include "utils/utils.h"

namespace korvane::configs {

std::shared_mutex RwLock;

namespace {

std::atomic<std::shared_ptr<const Config>>& ConfSlot() {
  static std::atomic<std::shared_ptr<const Config>> slot{std::make_shared<const Config>()};
  return slot;
}

// Bumped after every replacement. Each thread keeps the snapshot it last
// loaded and loads again only when this moved: a load of the shared slot, and
// every copy of the pointer it gives, write to cache lines that all threads
// share, and every request reads the settings.
std::atomic<uint64_t> conf_generation{0};

std::mutex listen_lock;
std::string listen_address;

void SetP(std::string address) {
  std::lock_guard lock(listen_lock);
  listen_address = std::move(address);
}

std::atomic<std::shared_ptr<gsdkclient::GSDK>> gsdk_cli;

// What all the game service's replies in flight may hold; a reload applies
// to the replies that come after it.
void ConfigureReplyMemory(const Config& conf) {
  const int64_t bytes = conf.GSdk.MaxReplyMemory;
  gsdkclient::ReplyBudget::Process().SetLimit(bytes > 0 ? static_cast<std::size_t>(bytes) : 0);
}

// No address, no client: callers then find every player unknown. A client
// that cannot connect stops start-up with the connection error.
Status initGSdk() {
  const EntityGSdk gsdk = GetGSdk();
  if (gsdk.Addr.empty()) return {};
  gsdkclient::Option option{.IP = gsdk.Addr, .Port = gsdk.Port, .AppID = gsdk.App, .AuthKey = gsdk.Key};
  auto [instance, st] = gsdkclient::NewInstance(option);
  if (!st.ok()) return st;
  gsdkclient::SetDefaultInstance(instance);
  auto cli = std::make_shared<gsdkclient::GSDK>(instance->NewClient());
  logs::Infof("gsdk init:%v", *cli);
  gsdk_cli.store(std::move(cli));
  return {};
}

void ConfigureLogger(const Config& conf) {
  logs::Init(conf.Log.Dir, conf.Log.File, static_cast<int>(conf.Log.Level), conf.Log.SaveFile);
}

// Held by Init until start-up is done and by every reload: a change that the
// centre reports while Init still opens the stores waits, so the stores end
// up opened from the newest settings rather than from whichever finished
// last.
std::mutex reload_lock;

// Runs on the centre client's consumer thread, one change at a time, after
// the record was replaced (or kept, when `decoded` failed).
void Reload(const agollo::ChangeEvent& event, const Status& decoded) {
  std::lock_guard lock(reload_lock);
  if (!decoded.ok()) logs::Errorf("配置重载失败:%s", decoded.message());
  const auto conf = Conf();
  ConfigureLogger(*conf);
  OpenStores(*conf);
  ConfigureReplyMemory(*conf);
  SetP(conf->Port);
  LogChanges(event);
}

Status LoadFromCentre() {
  logs::Info("走阿波罗配置中心");
  Status st = agollo::StartAndUnmarshalOnChange(
      agollo::DecodeAndReplace<Config>(DecodeCentreSettings, ReplaceConf), Reload);
  if (!st.ok()) return Status::Fail("failed to init apollo: " + st.message());
  return {};
}

}  // namespace

std::shared_ptr<const Config> Conf() {
  thread_local uint64_t seen = ~uint64_t{0};
  thread_local std::shared_ptr<const Config> kept;
  uint64_t now = conf_generation.load(std::memory_order_acquire);
  if (now != seen) {
    // The thread's copy has a count of its own, so that copies made here do
    // not touch the count the other threads share.
    auto own = std::make_shared<std::shared_ptr<const Config>>(ConfSlot().load());
    kept = std::shared_ptr<const Config>(own, own->get());
    seen = now;
  }
  return kept;
}

void ReplaceConf(std::shared_ptr<const Config> conf) {
  std::unique_lock lock(RwLock);
  ConfSlot().store(std::move(conf));
  conf_generation.fetch_add(1, std::memory_order_release);
}

std::string P() {
  std::lock_guard lock(listen_lock);
  return listen_address;
}

EntityGSdk GetGSdk() { return Conf()->GSdk; }

Config LoadSettingsFile(const std::string& name) {
  Config conf;
  Status st = DecodeSettings(StripBlockComments(utils::ReadConfFile(name)), conf);
  if (!st.ok()) {
    // Printed, not logged: the logger is not configured yet.
    std::fputs("config error\n", stdout);
    std::fflush(stdout);
  }
  return conf;
}

std::shared_ptr<gsdkclient::GSDK> GSdkCli() { return gsdk_cli.load(); }

void SetGSdkCli(std::shared_ptr<gsdkclient::GSDK> cli) { gsdk_cli.store(std::move(cli)); }

Status Init() {
  struct stat info;
  const bool missing = ::stat("agollo.json", &info) != 0 && errno == ENOENT;
  const std::string stat_error = std::strerror(errno);
  logs::Info("IsNotExist:", missing);
  std::unique_lock lock(reload_lock);
  if (missing) {
    logs::Error("agollo err:", "stat agollo.json: " + stat_error);
    ReplaceConf(std::make_shared<const Config>(LoadSettingsFile("tesmar.yaml")));
  } else if (Status st = LoadFromCentre(); !st.ok()) {
    return st;
  }
  const auto conf = Conf();
  logs::Info("conf:", MaskedText(*conf));
  ConfigureLogger(*conf);
  OpenStores(*conf);
  initPayMap();

  ConfigureReplyMemory(*conf);
  if (Status st = initGSdk(); !st.ok()) return st;
  SetP(conf->Port);
  logs::Info("conf.Debug:", conf->Debug);
  return {};
}

}  // namespace korvane::configs
