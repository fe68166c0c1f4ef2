#pragma once
// The process-wide configuration-centre client and the start operations the
// service uses. The caller owns its settings record: it passes an Apply that
// decodes the merged document of all namespaces into a fresh record and
// publishes that record only when it decoded whole.
//
//   Status st = agollo::StartAndUnmarshalOnChange(
//       agollo::DecodeAndReplace<Config>(DecodeCentreSettings, ReplaceConf),
//       [](const agollo::ChangeEvent& event, const Status& decoded) { ... });
#include <yaml-cpp/yaml.h>

#include <functional>
#include <memory>
#include <string>

#include "agollo/client.h"
#include "agollo/conf.h"
#include "agollo/document.h"
#include "utils/status.h"

namespace korvane::agollo {

// Called on the consumer thread for every change event with the result of
// decoding all namespaces again; the record was replaced only when that
// result is success. The next event waits until this returns.
using ChangeHandler = std::function<void(const ChangeEvent& event, const Status& decoded)>;

// An Apply that decodes into a new, empty record and hands it to `replace`
// (one atomic swap on the caller's side) only when `decode` succeeded.
template <class T>
Apply DecodeAndReplace(
    std::function<Status(const YAML::Node& document, const std::string& tag_name, T& out)> decode,
    std::function<void(std::shared_ptr<const T>)> replace) {
  return [decode = std::move(decode), replace = std::move(replace)](const YAML::Node& document,
                                                                    const std::string& tag_name) {
    auto record = std::make_shared<T>();
    Status status = decode(document, tag_name, *record);
    if (status.ok()) replace(std::move(record));
    return status;
  };
}

// The client made by the last start operation; null before any.
std::shared_ptr<Client> DefaultClient();

// A tag name of "config" when empty, a new client as the default one, and
// that client's Start.
Status StartWithConf(Conf conf);
Status StartWithConfFile(const std::string& file_name);
// The environment when agollo_appid and agollo_ip are both set, else the
// file "agollo.json" in the working directory.
Status Start();

// Start, then the merged document of the default client into `apply`.
Status StartAndUnmarshal(const Apply& apply);
// StartAndUnmarshal; on success every later change event decodes all
// namespaces again into `apply` and then calls `run`. On error nothing is
// registered.
Status StartAndUnmarshalOnChange(Apply apply, ChangeHandler run);

// The pauses and time-outs of clients that Start and StartWithConfFile make
// from now on (tests shorten them).
void SetDefaultTiming(Timing timing);

namespace detail {
// Stops and forgets every client started here; only tests stop clients.
void StopClients();
}  // namespace detail

}  // namespace korvane::agollo
