#pragma once
// The settings of the running service and their loading at start-up.
//
//   auto conf = configs::Conf();          // one snapshot for the whole request
//   std::shared_lock lock(configs::RwLock);  // while walking a settings map
//   for (auto& [cards, price] : conf->Combo) ...
#include <memory>
#include <shared_mutex>
#include <string>

#include "configs/config.h"
#include "utils/status.h"

namespace korvane::gsdkclient {
class GSDK;
}

namespace korvane::configs {

// The settings record; never null (empty settings before Init).
std::shared_ptr<const Config> Conf();

// Publishes a whole new record while holding the write side of RwLock, so a
// reader walking a settings map under the read side never sees it change.
void ReplaceConf(std::shared_ptr<const Config> conf);

// Held shared by readers that walk a settings map, exclusively by ReplaceConf.
extern std::shared_mutex RwLock;

// The listen address ("host:port", ":port", or "" for port 80 everywhere).
std::string P();

// The `gsdk` section as the game-service client reads it.
EntityGSdk GetGSdk();

// The game-service client handle, made at start-up when `gsdk.addr` is set;
// null otherwise (every player is then unknown).
std::shared_ptr<gsdkclient::GSDK> GSdkCli();
// Replaces the handle (null: no client); tests point it at a loopback service.
void SetGSdkCli(std::shared_ptr<gsdkclient::GSDK> cli);

// Start-up: the settings, then the logger, the stores and the region table,
// the game-service client and P. The settings come from "tesmar.yaml" beside
// the executable when "agollo.json" is absent from the working directory,
// else from the configuration centre, which then replaces the record on every
// change and re-opens the logger and the stores (the merchant maps, the
// game-service client, the jobs and the listener stay as started). Store
// failures are logged and start-up goes on; a failure returned here must stop
// the process.
Status Init();

// Reads and decodes a settings file; a missing or unreadable file gives
// empty settings. Prints "config error" on standard output when the text
// does not decode cleanly (what did decode is kept).
Config LoadSettingsFile(const std::string& name);

}  // namespace korvane::configs
