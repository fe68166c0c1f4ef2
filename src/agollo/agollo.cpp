#include "agollo/agollo.h"

#include <mutex>
#include <vector>

namespace korvane::agollo {

namespace {

std::mutex clients_mutex;
// Every client started keeps polling for the life of the process, also when
// a later start has made another one the default.
std::vector<std::shared_ptr<Client>> clients;
Timing default_timing;

}  // namespace

std::shared_ptr<Client> DefaultClient() {
  std::lock_guard lock(clients_mutex);
  return clients.empty() ? nullptr : clients.back();
}

void SetDefaultTiming(Timing timing) {
  std::lock_guard lock(clients_mutex);
  default_timing = timing;
}

Status StartWithConf(Conf conf) {
  if (conf.TagName.empty()) conf.TagName = "config";
  auto client = std::make_shared<Client>(std::move(conf));
  {
    std::lock_guard lock(clients_mutex);
    clients.push_back(client);
  }
  return client->Start();
}

namespace {

Status StartWithTiming(Result<Conf> conf) {
  if (!conf.ok()) return conf.status;
  {
    std::lock_guard lock(clients_mutex);
    conf.value.timing = default_timing;
  }
  return StartWithConf(std::move(conf.value));
}

}  // namespace

Status StartWithConfFile(const std::string& file_name) { return StartWithTiming(NewConf(file_name)); }

Status Start() {
  Result<Conf> from_environment = NewConfWithENV();
  if (from_environment.ok()) return StartWithTiming(std::move(from_environment));
  return StartWithConfFile("agollo.json");
}

Status StartAndUnmarshal(const Apply& apply) {
  if (Status st = Start(); !st.ok()) return st;
  return DefaultClient()->Decode(apply);
}

Status StartAndUnmarshalOnChange(Apply apply, ChangeHandler run) {
  if (Status st = StartAndUnmarshal(apply); !st.ok()) return st;
  // The client that was started, even if a later start makes another one
  // the default: its events describe its own cache.
  std::shared_ptr<Client> client = DefaultClient();
  Client* self = client.get();
  client->OnConfigChange([self, apply = std::move(apply), run = std::move(run)](const ChangeEvent& event) {
    run(event, self->Decode(apply));
  });
  return {};
}

namespace detail {

void StopClients() {
  std::vector<std::shared_ptr<Client>> stopped;
  {
    std::lock_guard lock(clients_mutex);
    stopped.swap(clients);
  }
  for (auto& client : stopped) client->Stop();
}

}  // namespace detail

}  // namespace korvane::agollo
