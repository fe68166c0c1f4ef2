// Time of decoding a peer's message of many keys, for 10,000 to 100,000
// keys: a game-service record (UserInfo through the client and a loopback
// service), a JSON and a YAML namespace of the centre built into the
// document, and the change log's masking of the JSON one. Each case runs
// in a child process stopped by an alarm after the given seconds ("died of
// signal 14" then); its peak memory is printed too (bench/peak_memory.h).
//
//   bench_peer_keys_time [seconds per case]   (default 300)
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "agollo/document.h"
#include "bench/peak_memory.h"
#include "configs/reload.h"
#include "gsdkclient/gsdkclient.h"
#include "tests/gsdkclient/fake_service.h"

using namespace korvane;

namespace {

unsigned alarm_seconds = 300;

void Time(const std::string& what, std::size_t bytes, const std::function<std::string()>& work) {
  bench::MeasureInChild(what, bytes, std::size_t{4} << 30, [&] {
    alarm(alarm_seconds);
    return work();
  });
}

// A JSON object of `keys` keys "key<i>" with numbers, and `last` at its end.
std::string Keys(int keys, const std::string& last) {
  std::string text = "{";
  for (int i = 0; i < keys; ++i) text += "\"key" + std::to_string(i) + "\":" + std::to_string(i) + ",";
  return text + last + "}";
}

std::string UserInfo(const std::string& record) {
  gsdkclient::testing::FakeService fake(
      [&record](gsdkclient::testing::FakeService& f, const gsdkclient::testing::Request& r) {
        f.ReplyValue(r.id, record);
      });
  gsdkclient::Option option{.IP = "127.0.0.1", .Port = fake.port(), .AppID = "a", .AuthKey = "k"};
  auto [instance, st] = gsdkclient::NewInstance(option);
  if (!st.ok()) return std::string("no connection");
  instance->Transport().SetTimeout(std::chrono::seconds(alarm_seconds));
  std::optional<gsdkclient::User> user = instance->NewClient().UserInfo(7);
  return user && user->ID == 7 ? std::string("decoded") : std::string("no record");
}

std::string Namespace(const std::string& name, const std::string& content) {
  agollo::NamespaceCache caches;
  caches.MustGetCache(name)->Set("content", content);
  auto [document, st] = agollo::BuildDocument(caches, true);
  return st.ok() && document["brand"].IsDefined() ? "built" : "refused";
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1) alarm_seconds = static_cast<unsigned>(std::strtoul(argv[1], nullptr, 10));
  for (int keys : {10000, 40000, 80000, 100000}) {
    const std::string label = std::to_string(keys) + " keys";
    const std::string record = Keys(keys, "\"id\":7");
    Time("UserInfo record, " + label, record.size(), [&] { return UserInfo(record); });
    const std::string json = Keys(keys, "\"brand\":\"velisk\"");
    Time("JSON namespace, " + label, json.size(), [&] { return Namespace("settings.json", json); });
    Time("JSON change log, " + label, json.size(), [&] {
      const std::string shown = configs::MaskedChangeValue("settings.json", "content", json);
      return std::string(shown.size() > json.size() / 2 ? "masked" : "masked whole");
    });
    std::string yaml;
    for (int i = 0; i < keys; ++i) yaml += "key" + std::to_string(i) + ": " + std::to_string(i) + "\n";
    yaml += "brand: velisk\n";
    Time("YAML namespace, " + label, yaml.size(), [&] { return Namespace("settings.yaml", yaml); });
  }
  return 0;
}
