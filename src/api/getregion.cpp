/*
 * Answers a request for the caller's region with an area code and its name. Two nonzero
 * coordinates go to the reverse geocoder, anything else sends the client's address to the IP
 * location service. Both replies are decoded into the same small struct and judged by one
 * function, which yields a found flag and a code. Only the IP path then maps the code to a county.
 * A lookup that fails leaves the code at "0", and the request is still answered as a success.
 */
#include "api/getregion.h"

#include <charconv>
#include <chrono>
#include <map>
#include <nlohmann/json.hpp>
#include <thread>

#include "comm/bind.h"
#include "comm/envelope.h"
#include "configs/configs.h"
#include "configs/region.h"
#include "logs/logs.h"
#include "utils/http.h"
#include "utils/peer_json.h"

namespace korvane::api {

namespace {

// The fields of AMap's answers that are read; the rest are decoded only so
// that a value of the wrong type fails the answer as a whole.
struct AmapAnswer {
  std::string Status;
  std::string Info;
  std::string Infocode;
  std::string Adcode;
};

std::string Describe(const AmapAnswer& a) {
  return "{status:" + a.Status + " info:" + a.Info + " infocode:" + a.Infocode + " adcode:" + a.Adcode + "}";
}

// Only adcode reaches the result; text and any are scratch targets that successive reads
// overwrite.
void ReadAddressComponent(utils::PeerJson& r, AmapAnswer& out) {
  std::string text;
  nlohmann::json any;
  r.Text("country", text)
      .Text("province", text)
      .Any("city", any)
      .Text("citycode", text)
      .Text("district", text);
  r.Text("adcode", out.Adcode).Text("township", text).Text("towncode", text);
  r.Any("neighborhood", any).Any("building", any).Any("streetNumber", any);
}

// The code lies two objects deep, so the nested lambdas write it into out by reference. The
// document's status is looked at once, after the last read, and not after each field.
Result<AmapAnswer> DecodeRegeo(const std::string& body) {
  auto [doc, st] = utils::PeerJson::Parse(body);
  if (!st.ok()) return Result<AmapAnswer>::Fail(st.message());
  AmapAnswer out;
  doc.Text("status", out.Status).Text("info", out.Info).Text("infocode", out.Infocode);
  doc.Object("regeocode", [&](utils::PeerJson& r) {
    std::string text;
    nlohmann::json any;
    r.Text("formatted_address", text);
    r.Object("addressComponent", [&](utils::PeerJson& a) { ReadAddressComponent(a, out); });
    r.Any("pois", any).Any("roads", any).Any("roadinters", any).Any("aois", any);
  });
  if (!doc.status().ok()) return Result<AmapAnswer>::Fail(doc.status().message());
  return {std::move(out), {}};
}

// This answer is flat: adcode sits beside status at the top level, so no nested reader is needed.
Result<AmapAnswer> DecodeIp(const std::string& body) {
  auto [doc, st] = utils::PeerJson::Parse(body);
  if (!st.ok()) return Result<AmapAnswer>::Fail(st.message());
  AmapAnswer out;
  std::string text;
  doc.Text("status", out.Status).Text("info", out.Info).Text("infocode", out.Infocode);
  doc.Text("province", text).Text("city", text).Text("adcode", out.Adcode).Text("rectangle", text);
  if (!doc.status().ok()) return Result<AmapAnswer>::Fail(doc.status().message());
  return {std::move(out), {}};
}

// "116.3", not "116.300000": the shortest fixed text that reads back as the
// same number.
std::string ShortestDecimal(double value) {
  char buffer[64];
  auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::fixed);
  // Fixed notation of a very large value outgrows the buffer: 1e100 needs 101 digits, to_chars
  // reports an error, and std::to_string supplies the text instead.
  return ec == std::errc() ? std::string(buffer, end) : std::to_string(value);
}

// A true flag does not promise a code, since Adcode may be empty. GetRegion tests for that on the
// coordinate path, while CountyOfIpCode turns an empty code into "0" on the other.
std::pair<bool, std::string> Judge(const Result<AmapAnswer>& decoded, const std::string& body) {
  if (!decoded.ok()) {
    logs::Error(decoded.status);
    return {false, "0"};
  }
  if (decoded.value.Status != "1") {
    logs::Error("GetRegionForIP err:", body, "|", Describe(decoded.value));
    return {false, "0"};
  }
  return {true, decoded.value.Adcode};
}

// Cities for which the general rule of "01" at the end is not used: 152900 gives 152921 here,
// where the rule would give 152901.
const std::map<std::string, std::string> kCountyOfCity = {
    {"152900", "152921"}, {"232700", "232721"}, {"429000", "429004"}, {"500200", "500228"},
    {"533100", "533102"}, {"540200", "540202"}, {"540300", "540302"}, {"540400", "540402"},
    {"542400", "542421"}, {"542500", "542521"}, {"630200", "630202"}, {"632200", "632221"},
    {"632300", "632321"}, {"632500", "632521"}, {"632600", "632621"}, {"650400", "650402"},
    {"650500", "650502"}, {"654000", "654002"},
};

}  // namespace

std::pair<bool, std::string> GetRegionForCoordinates(double longitude, double latitude) {
  auto conf = configs::Conf();
  const utils::HttpFields parm = {{"key", conf->ThreeInterface.AmapKey},
                                  {"location", ShortestDecimal(longitude) + "," + ShortestDecimal(latitude)},
                                  {"batch", "false"},
                                  {"roadlevel", "0"}};
  const std::string url = conf->AmapApi + "/v3/geocode/regeo";
  auto reply = utils::Get(url, parm);
  if (!reply.ok()) {
    logs::Error("res err1:", reply.status);
    // The wait blocks the calling thread, so a failing lookup holds its request for at least this
    // second. Only a failed request is repeated; a reply with a bad status goes straight to Judge.
    std::this_thread::sleep_for(std::chrono::seconds(1));
    reply = utils::Get(url, parm);
    if (!reply.ok()) {
      logs::Error("res err2:", reply.status);
      return {false, "0"};
    }
  }
  auto decoded = DecodeRegeo(reply.value);
  if (decoded.ok()) logs::Info("threeRegion|", decoded.value.Status);
  return Judge(decoded, reply.value);
}

std::pair<bool, std::string> GetRegionForIP(const std::string& ip) {
  auto conf = configs::Conf();
  auto reply = utils::Get(conf->AmapApi + "/v3/ip", {{"key", conf->ThreeInterface.AmapKey}, {"ip", ip}});
  if (!reply.ok()) logs::Error("res err:", reply.status);
  return Judge(DecodeIp(reply.value), reply.value);
}

std::string CountyOfIpCode(const std::string& code) {
  if (code.size() != 6) return "0";
  // 440100 counts as a city and becomes 440101. 440000 also ends in "00", but its last four digits
  // are all zero, so it stays as it is, like 440106. The length check above keeps these substr
  // calls in range.
  bool city = code.substr(4, 2) == "00" && code.substr(2, 4) != "0000";
  if (!city) return code;
  auto it = kCountyOfCity.find(code);
  return it != kCountyOfCity.end() ? it->second : code.substr(0, 4) + "01";
}

void GetRegion(router::Context& c) {
  double longitude = 0;
  double latitude = 0;
  comm::Binder b(c);
  b.Float("longitude", longitude).Float("latitude", latitude);
  if (auto err = b.Error()) return comm::BindFailed(c, *err);

  std::string code = "0";
  // Both values start at 0, so a zero in either one selects the lookup by address.
  if (longitude != 0 && latitude != 0) {
    auto [found, adcode] = GetRegionForCoordinates(longitude, latitude);
    if (found && !adcode.empty()) code = adcode;
  } else {
    auto [found, adcode] = GetRegionForIP(c.ClientIP());
    if (found) code = CountyOfIpCode(adcode);
  }
  comm::Json data = comm::Json::object();
  data["region"] = code;
  // "0" means no region, so the name stays empty without asking the region table.
  data["region_name"] = code == "0" ? "" : configs::Region().Get(code).RegionName;
  comm::MsgData(c, 0, data, "ok");
}

}  // namespace korvane::api
