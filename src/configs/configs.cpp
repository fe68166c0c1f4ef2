#include "configs/configs.h"

#include <sys/stat.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>

#include "configs/settings.h"
#include "configs/stores.h"
#include "logs/logs.h"
#include "utils/utils.h"

namespace korvane::configs {

std::shared_mutex RwLock;

namespace {

std::atomic<std::shared_ptr<const Config>>& ConfSlot() {
  static std::atomic<std::shared_ptr<const Config>> slot{std::make_shared<const Config>()};
  return slot;
}

std::mutex listen_lock;
std::string listen_address;

void SetP(std::string address) {
  std::lock_guard lock(listen_lock);
  listen_address = std::move(address);
}

// The game-service client is not part of the build yet. A configured address
// must not start a service that silently lacks it; once the client exists,
// this is where its instance is made from `gsdk` (addr, port, app, key).
Status initGSdk() {
  const EntityGSdk gsdk = GetGSdk();
  if (gsdk.Addr.empty()) return {};
  return Status::Fail("gsdk client not available");
}

}  // namespace

std::shared_ptr<const Config> Conf() { return ConfSlot().load(); }

void ReplaceConf(std::shared_ptr<const Config> conf) {
  std::unique_lock lock(RwLock);
  ConfSlot().store(std::move(conf));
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

Status Init() {
  struct stat info;
  const bool missing = ::stat("agollo.json", &info) != 0 && errno == ENOENT;
  const std::string stat_error = std::strerror(errno);
  logs::Info("IsNotExist:", missing);
  if (!missing) return Status::Fail("failed to init apollo: centre client not available");
  logs::Error("agollo err:", "stat agollo.json: " + stat_error);

  ReplaceConf(std::make_shared<const Config>(LoadSettingsFile("tesmar.yaml")));
  const auto conf = Conf();
  logs::Info("conf:", MaskedText(*conf));
  logs::Init(conf->Log.Dir, conf->Log.File, static_cast<int>(conf->Log.Level), conf->Log.SaveFile);
  OpenStores(*conf);

  if (Status st = initGSdk(); !st.ok()) return st;
  SetP(conf->Port);
  logs::Info("conf.Debug:", conf->Debug);
  return {};
}

}  // namespace korvane::configs
