#pragma once
// The settings record of the service: one YAML mapping, every section a
// record. Each record lists its fields once, in `Each`, with the exact YAML
// key and whether the value is a secret; decoding and the masked rendering
// both walk that one list, so a new key cannot be decoded but left unmasked.
//
// Field names follow the system's own vocabulary (Go-style CamelCase), which
// is why members are capitalised here.
#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace korvane::configs {

// Marks a field whose value never reaches a log line, an answer or a file.
inline constexpr bool kSecret = true;

using IntMap = std::map<int64_t, int64_t>;
using TextMap = std::map<std::string, std::string>;
using TextList = std::vector<std::string>;
// A name mapped to a list of texts (the mailed reports' address lists).
using ListMap = std::map<std::string, TextList>;

// A text map that remembers whether the settings hold its key at all, for
// readers that answer an absent map (null) apart from an empty one ({}).
struct PresentTextMap : TextMap {
  bool present = false;
};

struct LogService {
  std::string Endpoint;
  std::string AccessKeyId;
  std::string AccessKey;
  std::string Project;

  template <class Self, class V>
  static void Each(Self& s, V&& v) {
    v("endpoint", s.Endpoint);
    v("accessKeyId", s.AccessKeyId);
    v("accessKey", s.AccessKey, kSecret);
    v("project", s.Project);
  }
};
using LogServiceTest = LogService;

struct Dingtalk {
  std::string Agentid;
  std::string Corpid;
  std::string Corpsecret;
  std::string Touser;

  template <class Self, class V>
  static void Each(Self& s, V&& v) {
    v("agentid", s.Agentid);
    v("corpid", s.Corpid);
    v("corpsecret", s.Corpsecret, kSecret);
    v("touser", s.Touser);
  }
};

// One MySQL database; every MySQL section has these keys.
struct Mysql {
  std::string Addr;
  std::string Username;
  std::string Password;
  std::string Database;
  int64_t MaxOpen = 0;
  int64_t MaxIdle = 0;
  // Seconds; a store that stops answers its callers' failure within them.
  int64_t ConnectTimeout = 5;
  int64_t ReadTimeout = 30;
  int64_t WriteTimeout = 30;
  int64_t PoolWait = 5;  // for a free pooled connection

  template <class Self, class V>
  static void Each(Self& s, V&& v) {
    v("addr", s.Addr);
    v("user", s.Username);
    v("password", s.Password, kSecret);
    v("db", s.Database);
    v("max_open", s.MaxOpen);
    v("max_idle", s.MaxIdle);
    v("connect_timeout", s.ConnectTimeout);
    v("read_timeout", s.ReadTimeout);
    v("write_timeout", s.WriteTimeout);
    v("pool_wait", s.PoolWait);
  }
};
using Ext = Mysql;
using Readonly = Mysql;
using MainDB = Mysql;
using FenrodDB = Mysql;
using ZhanJi = Mysql;

// The service's own log output.
struct Logs {
  std::string Dir;
  std::string File;
  int64_t Level = 0;
  bool SaveFile = false;

  template <class Self, class V>
  static void Each(Self& s, V&& v) {
    v("dir", s.Dir);
    v("file", s.File);
    v("level", s.Level);
    v("savefile", s.SaveFile);
  }
};

struct Game {
  std::string Fish, Mice, Cow, Dog, Treasure, Timing, Trophy, Match, Welfare, MatchTv, Pass;

  template <class Self, class V>
  static void Each(Self& s, V&& v) {
    v("fish", s.Fish);
    v("mice", s.Mice);
    v("cow", s.Cow);
    v("dog", s.Dog);
    v("treasure", s.Treasure);
    v("timing", s.Timing);
    v("trophy", s.Trophy);
    v("match", s.Match);
    v("welfare", s.Welfare);
    v("matchtv", s.MatchTv);
    v("pass", s.Pass);
  }
};

struct Redis {
  std::string Host;
  std::string Pwd;
  int64_t Port = 0;
  int64_t Db = 0;

  template <class Self, class V>
  static void Each(Self& s, V&& v) {
    v("host", s.Host);
    v("pwd", s.Pwd, kSecret);
    v("port", s.Port);
    v("db", s.Db);
  }
};

struct EntityMongo {
  TextList Addrs;
  std::string Username;
  std::string Password;
  std::string Database;

  template <class Self, class V>
  static void Each(Self& s, V&& v) {
    v("addrs", s.Addrs);
    v("username", s.Username);
    v("password", s.Password, kSecret);
    v("database", s.Database);
  }
};

struct ClickHouse {
  std::string Host;
  std::string Username;
  std::string Password;
  std::string Database;
  int64_t ReadTimeout = 0;
  int64_t WriteTimeout = 0;
  std::string AltHosts;

  template <class Self, class V>
  static void Each(Self& s, V&& v) {
    v("host", s.Host);
    v("username", s.Username);
    v("password", s.Password, kSecret);
    v("database", s.Database);
    v("read_timeout", s.ReadTimeout);
    v("write_timeout", s.WriteTimeout);
    v("alt_hosts", s.AltHosts);
  }
};

// The HTTP server's limits; times in seconds, sizes in bytes.
struct Http {
  int64_t Workers = 64;
  // Every thread of the workers, those blocked on a dependency included (0:
  // 16 for each worker).
  int64_t MaxThreads = 0;
  int64_t Queue = 1024;
  int64_t MaxConnections = 10000;
  int64_t HeaderTimeout = 10;
  int64_t BodyTimeout = 10;
  int64_t IdleTimeout = 60;
  int64_t WriteTimeout = 30;
  int64_t MaxHeaderBytes = 64 << 10;
  int64_t MaxBodyBytes = 1 << 20;
  int64_t MaxBodyMemory = 256 << 20;

  template <class Self, class V>
  static void Each(Self& s, V&& v) {
    v("workers", s.Workers);
    v("max_threads", s.MaxThreads);
    v("queue", s.Queue);
    v("max_connections", s.MaxConnections);
    v("header_timeout", s.HeaderTimeout);
    v("body_timeout", s.BodyTimeout);
    v("idle_timeout", s.IdleTimeout);
    v("write_timeout", s.WriteTimeout);
    v("max_header_bytes", s.MaxHeaderBytes);
    v("max_body_bytes", s.MaxBodyBytes);
    v("max_body_memory", s.MaxBodyMemory);
  }
};

struct GsdkClient {
  std::string IP;
  int64_t Port = 0;
  std::string AppID;
  std::string AuthKey;

  template <class Self, class V>
  static void Each(Self& s, V&& v) {
    v("ip", s.IP);
    v("port", s.Port);
    v("app_id", s.AppID);
    v("auth_key", s.AuthKey, kSecret);
  }
};

// The game-service client's settings; an empty Addr means no client.
// MaxReplyMemory bounds, in bytes, what all the service's replies in flight
// hold together, their decoding and conversion included (below 1: the
// default of 256 MiB).
struct EntityGSdk {
  std::string App;
  std::string Key;
  std::string Addr;
  int64_t Port = 0;
  int64_t MaxReplyMemory = 256 << 20;

  template <class Self, class V>
  static void Each(Self& s, V&& v) {
    v("app", s.App);
    v("key", s.Key, kSecret);
    v("addr", s.Addr);
    v("port", s.Port);
    v("max_reply_memory", s.MaxReplyMemory);
  }
};

struct ServiceTimeout {
  int64_t LoadGameRoom = 0;

  template <class Self, class V>
  static void Each(Self& s, V&& v) {
    v("load_game_room", s.LoadGameRoom);
  }
};

struct GeTui {
  std::string Host;
  std::string AppID;
  std::string Secret;
  std::string AppKey;
  std::string MasterSecret;
  std::string Title;
  TextList Content;
  std::string ContentEmptyRoom;
  int64_t ManageSendMax = 0;
  int64_t CommonSendMax = 0;
  int64_t ManageCoolingTime = 0;
  int64_t CommonCoolingTime = 0;
  int64_t GetuiEmptyRoomCD = 0;
  int64_t GameCoolingTime = 0;

  template <class Self, class V>
  static void Each(Self& s, V&& v) {
    v("host", s.Host);
    v("appid", s.AppID);
    v("secret", s.Secret, kSecret);
    v("appkey", s.AppKey, kSecret);
    v("mastersecret", s.MasterSecret, kSecret);
    v("title", s.Title);
    v("content", s.Content);
    v("content_empty_room", s.ContentEmptyRoom);
    v("manage_send_max", s.ManageSendMax);
    v("common_send_max", s.CommonSendMax);
    v("manage_cooling_time", s.ManageCoolingTime);
    v("common_cooling_time", s.CommonCoolingTime);
    v("getui_empty_room_cd", s.GetuiEmptyRoomCD);
    v("game_cooling_time", s.GameCoolingTime);
  }
};

struct WechatLogin {
  std::string AppID;
  std::string Secret;
  std::string WebOauthRedirectUrl;

  template <class Self, class V>
  static void Each(Self& s, V&& v) {
    v("app_id", s.AppID);
    v("secret", s.Secret, kSecret);
    v("web_oauth_redirect_url", s.WebOauthRedirectUrl);
  }
};

// A WeChat Pay merchant account with its notification address.
struct WechatPay {
  std::string AppID;
  std::string Secret;
  std::string Mchid;
  std::string Apikey;
  std::string Callback;

  template <class Self, class V>
  static void Each(Self& s, V&& v) {
    v("app_id", s.AppID);
    v("secret", s.Secret, kSecret);
    v("mchid", s.Mchid);
    v("apikey", s.Apikey, kSecret);
    v("callback", s.Callback);
  }
};
using WechatPayH5 = WechatPay;
using WechatH52 = WechatPay;

// A WeChat web application with its merchant account, no notification address.
struct WechatWeb {
  std::string AppID;
  std::string Secret;
  std::string Mchid;
  std::string Apikey;

  template <class Self, class V>
  static void Each(Self& s, V&& v) {
    v("app_id", s.AppID);
    v("secret", s.Secret, kSecret);
    v("mchid", s.Mchid);
    v("apikey", s.Apikey, kSecret);
  }
};
using WechatWebZabe2 = WechatWeb;
using WechatWeb3 = WechatWeb;
using WechatWeb2 = WechatWeb;

struct ThreeInterface {
  std::string AmapKey;

  template <class Self, class V>
  static void Each(Self& s, V&& v) {
    v("amapKey", s.AmapKey, kSecret);
  }
};

struct Alioss {
  std::string AccessKeyID;
  std::string AccessKeySecret;
  std::string BucketName;
  std::string BucketDomain;
  std::string Endpoint;

  template <class Self, class V>
  static void Each(Self& s, V&& v) {
    v("AccessKeyID", s.AccessKeyID);
    v("AccessKeySecret", s.AccessKeySecret, kSecret);
    v("BucketName", s.BucketName);
    v("BucketDomain", s.BucketDomain);
    v("Endpoint", s.Endpoint);
  }
};

struct MailAccount {
  std::string Host;
  int64_t Port = 0;
  std::string Account;
  std::string Password;
  std::string AttachPassword;

  template <class Self, class V>
  static void Each(Self& s, V&& v) {
    v("host", s.Host);
    v("port", s.Port);
    v("account", s.Account);
    v("password", s.Password, kSecret);
    v("attach_password", s.AttachPassword, kSecret);
  }
};

// Type names and field names coincide (`Mysql Mysql`), so the types are
// written qualified inside the record.
struct Config {
  configs::LogService Logs;
  configs::LogServiceTest LogsTest;
  configs::Dingtalk Dingtalk;
  configs::Mysql Mysql;
  configs::Ext Ext;
  configs::Logs Log;
  configs::Game Game;
  std::string Brand;
  configs::Redis Redis;
  std::string SmallGameId;
  configs::EntityMongo Mongo;
  configs::Readonly Readonly;
  configs::ClickHouse Clickhouse;
  configs::GsdkClient GsdkClient;
  configs::ServiceTimeout ServeTimeout;
  int64_t Debug = 0;
  configs::GeTui GeTui;
  configs::MainDB Main;
  configs::FenrodDB Fenrod;
  std::string GameInterFace;
  std::string Port;
  configs::ZhanJi ZhanJi;
  std::string DomainWeb;
  std::string DomainApi;
  std::string DomainPage;
  configs::WechatLogin WechatLogin;
  configs::WechatPay WechatPay;
  std::string BarndName;
  IntMap Combo;
  IntMap Diamonds;
  std::string ClubApi;
  std::string ClubApiKey;
  // Seconds a sale's credit call may take in all; the agent's row stays
  // locked meanwhile, so keep it well below InnoDB's lock wait.
  int64_t ClubApiTimeout = 10;
  IntMap Award2;
  IntMap Award3;
  std::string Introduce;
  configs::ThreeInterface ThreeInterface;
  std::string Tip;
  configs::Alioss Alioss;
  configs::WechatWebZabe2 WechatWebZabe2;
  configs::WechatWeb3 WechatWeb3;
  configs::WechatWeb2 WechatWeb2;
  configs::WechatH52 WechatH52;
  configs::WechatPayH5 WechatPayH5;
  int64_t OpenDistribute = 0;
  TextList BanUserIds;
  TextMap ThreeTag;
  int64_t Export = 0;
  PresentTextMap MenuPrivilege;
  configs::WechatPay WechatPayBak;
  configs::WechatPayH5 WechatPayH5Bak;
  std::string Nocorn;
  int64_t CardRestrict = 0;
  int64_t PayRoundOpen = 0;
  TextMap PayRound;
  int64_t PayRoundH5Open = 0;
  TextMap PayRoundH5;
  configs::ClickHouse ClickhouseLog;
  configs::EntityGSdk GSdk;
  std::string StaffTokenKey;
  std::string ShopTokenKey;
  std::string PasswordSalt;
  MailAccount Mail;
  // Outside base addresses default to the real services so that only tests
  // need to set them.
  std::string AmapApi = "https://restapi.amap.com";
  std::string DissolveSign;
  std::string WechatApi = "https://api.weixin.qq.com";
  // WeChat's web log-in page (the authorize address the browser is sent to).
  std::string WechatOpen = "https://open.weixin.qq.com";
  // The two brands' mobile sites (deployment values, "https://host").
  std::string MobileSiteVelisk;
  std::string MobileSiteMorlen;
  std::string WechatPayApi = "https://api.mch.weixin.qq.com";
  std::string LinkSignKey;
  // The key of the staff password-reset links' signature; empty refuses resets.
  std::string ResetSignKey;
  // The per-staff hidden-agent lists are deployment data, kept in a file.
  std::string HiddenAgentsFile;
  // Brand velisk: the staff ids (decimal text) allowed to keep the arenas'
  // people numbers.
  TextList UnionPeopleAdmins = {"100268", "100179", "100176", "100274", "100000"};
  // The customer-service statistics service (brand velisk): its base address
  // ("scheme://host", no public address is known) and the key whose MD5 is
  // the requests' sign.
  std::string CsStatApi;
  std::string CsStatApiKey;
  // The address prefix that the nightly club games report cuts out of the
  // downloaded files' addresses, as it stands.
  std::string DownloadPrefix;
  // Scheme and host of the package download site: the download counts show
  // addresses without it and its "/release/" folder.
  std::string DownloadBase;
  // The H5 application whose registrations and log-ins count apart.
  std::string H5CqAppId;
  configs::Http Http;
  // The statistics console: its base address (scheme and host, a deployment
  // value), the shared text its sign is made from, and the request code of
  // the open regional operations report (empty refuses every request).
  std::string ConsoleApi;
  std::string ConsoleApiKey;
  std::string MonthReportSign;
  // Where uploads are put (scheme and host); "" puts them to
  // "https://" + alioss BucketName + "." + alioss Endpoint.
  std::string OssApi;
  // The other card platform's schema names a stock conversion may name.
  TextList FenrodDbNames;
  // The key of the conversion's signature over the account's values.
  std::string FenrodSignKey;
  // A mailed report's name to its recipients' addresses. The club games,
  // bulletin and purchase reports and the region room-card routes read
  // `mail_to`; the club comparisons, big clubs, abnormal deductions, the
  // region room-card job and the H5 log-ins read `report_mail`: deployments
  // already keep the two lists under these names.
  ListMap MailTo;
  ListMap ReportMail;

  template <class Self, class V>
  static void Each(Self& s, V&& v) {
    v("logs", s.Logs);
    v("logstest", s.LogsTest);
    v("dingtalk", s.Dingtalk);
    v("mysql", s.Mysql);
    v("ext", s.Ext);
    v("log", s.Log);
    v("game", s.Game);
    v("brand", s.Brand);
    v("redis", s.Redis);
    v("smallgameid", s.SmallGameId);
    v("mongo", s.Mongo);
    v("readonly", s.Readonly);
    v("clickhouse", s.Clickhouse);
    // One `gsdk` section fills both records, each taking its own keys.
    v("gsdk", s.GsdkClient);
    v("service_timeout", s.ServeTimeout);
    v("debug", s.Debug);
    v("getui", s.GeTui);
    v("main", s.Main);
    v("fenrod", s.Fenrod);
    v("game_inter_face", s.GameInterFace);
    v("port", s.Port);
    v("zhanji", s.ZhanJi);
    v("domain_web", s.DomainWeb);
    v("domain_api", s.DomainApi);
    v("domain_page", s.DomainPage);
    v("wechat_login", s.WechatLogin);
    v("wechat_pay", s.WechatPay);
    v("barnd_name", s.BarndName);
    v("combo", s.Combo);
    v("diamonds", s.Diamonds);
    v("club_api", s.ClubApi);
    v("club_api_key", s.ClubApiKey, kSecret);
    v("club_api_timeout", s.ClubApiTimeout);
    v("award2", s.Award2);
    v("award3", s.Award3);
    v("introduce", s.Introduce);
    v("three_interface", s.ThreeInterface);
    v("Tip", s.Tip);
    v("alioss", s.Alioss);
    v("wechat_web_zabe2", s.WechatWebZabe2);
    v("wechat_web3", s.WechatWeb3);
    v("wechat_web2", s.WechatWeb2);
    v("wechat_h52", s.WechatH52);
    v("wechat_pay_h5", s.WechatPayH5);
    v("open_distribute", s.OpenDistribute);
    v("ban_user_ids", s.BanUserIds);
    v("three_tag", s.ThreeTag);
    v("export", s.Export);
    v("menu_privilege", s.MenuPrivilege);
    v("wechat_pay_bak", s.WechatPayBak);
    v("wechat_pay_h5_bak", s.WechatPayH5Bak);
    v("nocron", s.Nocorn);
    v("card_restrict", s.CardRestrict);
    v("pay_round_open", s.PayRoundOpen);
    v("pay_round", s.PayRound);
    v("pay_round_h5_open", s.PayRoundH5Open);
    v("pay_round_h5", s.PayRoundH5);
    v("clickhouse_log", s.ClickhouseLog);
    v("gsdk", s.GSdk);
    v("staff_token_key", s.StaffTokenKey, kSecret);
    v("shop_token_key", s.ShopTokenKey, kSecret);
    v("password_salt", s.PasswordSalt, kSecret);
    v("mail", s.Mail);
    v("amap_api", s.AmapApi);
    v("dissolve_sign", s.DissolveSign, kSecret);
    v("wechat_api", s.WechatApi);
    v("wechat_open", s.WechatOpen);
    v("mobile_site_velisk", s.MobileSiteVelisk);
    v("mobile_site_morlen", s.MobileSiteMorlen);
    v("wechat_pay_api", s.WechatPayApi);
    v("link_sign_key", s.LinkSignKey, kSecret);
    v("reset_sign_key", s.ResetSignKey, kSecret);
    v("hidden_agents_file", s.HiddenAgentsFile);
    v("union_people_admins", s.UnionPeopleAdmins);
    v("cs_stat_api", s.CsStatApi);
    v("cs_stat_api_key", s.CsStatApiKey, kSecret);
    v("download_prefix", s.DownloadPrefix);
    v("download_base", s.DownloadBase);
    v("h5_cq_app_id", s.H5CqAppId);
    v("http", s.Http);
    v("console_api", s.ConsoleApi);
    v("console_api_key", s.ConsoleApiKey, kSecret);
    v("month_report_sign", s.MonthReportSign, kSecret);
    v("oss_api", s.OssApi);
    v("fenrod_db_names", s.FenrodDbNames);
    v("fenrod_sign_key", s.FenrodSignKey, kSecret);
    v("mail_to", s.MailTo);
    v("report_mail", s.ReportMail);
  }
};

}  // namespace korvane::configs
