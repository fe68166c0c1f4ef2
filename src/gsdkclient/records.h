#pragma once
// Records that the game service answers as JSON text, and the data values of
// `OpDataX`. JSON keys match case-insensitively, a value of the wrong type
// leaves its field alone, and text that is not JSON fills nothing.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "gsdkclient/hprose/value.h"
#include "utils/status.h"
#include "utils/utils.h"

namespace korvane::gsdkclient {

struct UserLoginData {
  int64_t Result = 0;
  std::string Msg;
  uint64_t ID = 0;
  int64_t IPValue = 0;
  std::string IP;
  int64_t LoginServer = 0;
  int64_t HallServer = 0;
  std::string Session;
  std::string Version;
  uint64_t AppID = 0;
  uint64_t ChannelID = 0;
  int64_t Client = 0;

  template <class Self, class V>
  static void Each(Self& s, V&& v) {
    v("result", s.Result), v("msg", s.Msg), v("id", s.ID), v("ipvalue", s.IPValue), v("ip", s.IP);
    v("loginserver", s.LoginServer), v("hallserver", s.HallServer), v("session", s.Session);
    v("version", s.Version), v("app", s.AppID), v("channel", s.ChannelID), v("client", s.Client);
  }
};

// The game service's player record.
struct User {
  int64_t Result = 0;
  std::string Msg;
  uint64_t BrandID = 0;
  uint64_t ID = 0;
  std::string UserName;
  std::string NickName;
  int8_t HasBankPass = 0;
  int64_t Money = 0;
  int64_t BankMoney = 0;
  int64_t XZMoney = 0;
  int64_t Ingot = 0;
  int64_t Prestige = 0;
  int64_t Cloth = 0;
  int8_t Sex = 0;
  int64_t UserType = 0;
  int64_t AvatarID = 0;
  int64_t UserState = 0;
  std::string LastLoginIP;
  std::string LastLoginOutTime;
  std::string BindMac;
  int64_t UserFrom = 0;
  std::string AvatarImg;
  std::string DeviceCode;
  int8_t IsQomar = 0;
  std::string RegPlatform;
  std::string RegGame;
  std::string ClosureCause;
  std::string ClosureTime;
  std::string ClosureExpire;
  uint64_t DBBrandID = 0;
  uint64_t AppID = 0;
  uint64_t ChannelID = 0;
  std::string AliID;
  int64_t AliType = 0;
  std::string RegDate;
  std::string RegIP;
  std::string IDCard;
  std::string MobilePhone;
  std::string RealName;
  std::string FirstMobilePhone;
  std::string Source;
  int64_t VipValue = 0;
  std::string VipEndTime;
  int64_t City = 0;
  int64_t LockRoomID = 0;
  int64_t JoinRoomCount = 0;
  int64_t Ping = 0;
  std::optional<UserLoginData> LoginData;

  template <class Self, class V>
  static void Each(Self& s, V&& v) {
    v("result", s.Result), v("msg", s.Msg), v("brandid", s.BrandID), v("id", s.ID);
    v("username", s.UserName), v("nick", s.NickName), v("hasbankpass", s.HasBankPass);
    v("money", s.Money), v("bankmoney", s.BankMoney), v("xzmoney", s.XZMoney), v("lottery", s.Ingot);
    v("prestige", s.Prestige), v("cloth", s.Cloth), v("gender", s.Sex), v("usertype", s.UserType);
    v("avatar", s.AvatarID), v("userstate", s.UserState), v("lastloginip", s.LastLoginIP);
    v("lastloginouttime", s.LastLoginOutTime), v("bindmac", s.BindMac), v("from", s.UserFrom);
    v("customface", s.AvatarImg), v("devicecode", s.DeviceCode), v("is_qomar", s.IsQomar);
    v("regplatform", s.RegPlatform), v("reggame", s.RegGame), v("closure_cause", s.ClosureCause);
    v("closure_time", s.ClosureTime), v("closure_expire", s.ClosureExpire), v("db_brand_id", s.DBBrandID);
    v("appid", s.AppID), v("channelid", s.ChannelID), v("aliid", s.AliID), v("alitype", s.AliType);
    v("regdate", s.RegDate), v("regip", s.RegIP), v("idcard", s.IDCard), v("mobilephone", s.MobilePhone);
    v("realname", s.RealName), v("firstmobilephone", s.FirstMobilePhone), v("source", s.Source);
    v("vipvalue", s.VipValue), v("vipendtime", s.VipEndTime), v("city", s.City);
    v("lockroomid", s.LockRoomID), v("joinroomcount", s.JoinRoomCount), v("ping", s.Ping);
    v("LoginData", s.LoginData);
  }
};

struct RealauthResult {
  int64_t Status = 0;
  std::string Msg;
  int64_t ID = 0;
  bool Verify = false;
  int64_t Sex = 0;
  std::string Birthday;
  bool ViaDB = false;

  template <class Self, class V>
  static void Each(Self& s, V&& v) {
    v("status", s.Status), v("msg", s.Msg), v("id", s.ID), v("verify", s.Verify), v("sex", s.Sex);
    v("birthday", s.Birthday), v("viadb", s.ViaDB);
  }
};

struct IPInfoDetail {
  std::string CountryName, RegionName, CityName, OwnerDomain, IspDomain, Latitude, Longitude, Timezone,
      UtcOffset, ChinaAdminCode, IddCode, CountryCode, ContinentCode, IDC, BaseStation, CountryCode3,
      EuropeanUnion, CurrencyCode, CurrencyName, Anycast;

  template <class Self, class V>
  static void Each(Self& s, V&& v) {
    v("country_name", s.CountryName), v("region_name", s.RegionName), v("city_name", s.CityName);
    v("owner_domain", s.OwnerDomain), v("isp_domain", s.IspDomain), v("latitude", s.Latitude);
    v("longitude", s.Longitude), v("timezone", s.Timezone), v("utc_offset", s.UtcOffset);
    v("china_admin_code", s.ChinaAdminCode), v("idd_code", s.IddCode), v("country_code", s.CountryCode);
    v("continent_code", s.ContinentCode), v("idc", s.IDC), v("base_station", s.BaseStation);
    v("country_code3", s.CountryCode3), v("european_union", s.EuropeanUnion);
    v("currency_code", s.CurrencyCode), v("currency_name", s.CurrencyName), v("anycast", s.Anycast);
  }
};

struct IPInfo {
  int64_t Code = 0;
  std::string Msg;
  IPInfoDetail Info;

  template <class Self, class V>
  static void Each(Self& s, V&& v) {
    v("code", s.Code), v("msg", s.Msg), v("info", s.Info);
  }
};

// One data id's change in the reply of `OpDataX`.
struct DataValue {
  int64_t Before = 0;
  int64_t Value = 0;
  int64_t After = 0;
  bool operator==(const DataValue&) const = default;
};

// From an object of any class or a map, its fields matched by name in any
// letter case.
Status From(const hprose::Value& value, DataValue& out);

// Decodes JSON text into the record, in time and memory linear in the text.
// `readable` is false when the text is no record at all (not JSON, or JSON
// that is neither an object nor null): nothing is filled then. Otherwise a
// value of the wrong kind for its field is skipped, the other fields are
// still filled, and the first such value is the error. Of keys equal
// byte for byte the last value counts, in the place of the first.
Status JsonDecodeWithError(std::string_view text, User& out, bool& readable);
Status JsonDecodeWithError(std::string_view text, RealauthResult& out, bool& readable);
Status JsonDecodeWithError(std::string_view text, IPInfo& out, bool& readable);

template <class R>
Status JsonDecodeWithError(std::string_view text, R& out) {
  bool readable = true;
  return JsonDecodeWithError(text, out, readable);
}

// The same, writing the failure to standard error as the service's JSON
// decoder does, but with the text's length in place of the text: a player's
// record holds phones, identity numbers and real names.
template <class R>
void JsonDecode(std::string_view text, R& out) {
  if (Status st = JsonDecodeWithError(text, out); !st.ok()) {
    utils::detail::ReportJsonDecodeError(std::to_string(text.size()) + " bytes", st.message());
  }
}

}  // namespace korvane::gsdkclient
