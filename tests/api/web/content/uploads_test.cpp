// Uploads against a loopback object store that checks each put's signature,
// digest and type before it keeps the object.
#include "api/web/content/uploads.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <map>
#include <mutex>
#include <regex>

#include "api/web/admin/tools_fixture.h"
#include "support/fake_http_server.h"
#include "utils/http.h"

namespace korvane::api::web {
namespace {

// Sends multipart forms to the upload routes and follows the files to a fake object store. The
// store works out the digest and signature itself from what it received and keeps an object when
// they match, so an upload that is answered ok was signed the way the store expects. Tests take
// the key out of the answered address and look the object up by it. The store's handler and the
// tests share the counters and the object map, which mu_ guards.
constexpr char kKeyId[] = "LTAI-upload-id";
constexpr char kSecret[] = "upload-secret-key";
constexpr char kBucket[] = "shop-pics";
constexpr char kEndpoint[] = "oss-cn-hangzhou.example.com";
constexpr char kUploadFailed[] = R"({"err":1,"data":null,"msg":"上传失败"})";

// Returns the raw bytes, not hex: 16 for MD5. The caller turns them into Base64, the form used in
// the Content-MD5 header.
std::string Digest(const EVP_MD* md, std::string_view bytes) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  EVP_Digest(bytes.data(), bytes.size(), out, &size, md, nullptr);
  return std::string(reinterpret_cast<char*>(out), size);
}

// Also raw bytes, 20 of them, to be encoded as Base64 for the Authorization header.
std::string HmacSha1(std::string_view key, std::string_view text) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  HMAC(EVP_sha1(), key.data(), static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(text.data()),
       text.size(), out, &size);
  return std::string(reinterpret_cast<char*>(out), size);
}

struct StoredObject {
  std::string content;
  std::string content_type;
  std::string disposition;
};

class UploadsTest : public ToolsTest {
 protected:
  void AddRoutes(router::RouterGroup& web) override {
    web.POST("/uploadfile", jwtauth::AdminLogger, UploadFile);
    web.POST("/uploadfiles", jwtauth::AdminLogger, UploadFiles);
    // Both routes get a body limit of their own, as a form with files can be large.
    web.SetBodyLimit("POST", "/uploadfile", kUploadRouteBodyBytes);
    web.SetBodyLimit("POST", "/uploadfiles", kUploadRouteBodyBytes);
  }
  void Configure(configs::Config& conf) override {
    conf.Alioss = {.AccessKeyID = kKeyId,
                   .AccessKeySecret = kSecret,
                   .BucketName = kBucket,
                   .BucketDomain = "",
                   .Endpoint = kEndpoint};
    // Puts go to the fake store, while the answered addresses are still built from bucket and
    // endpoint, which is what KeyOf checks.
    conf.OssApi = store_.Url();
  }
  void SetUp() override {
    store_.On("PUT", "*", [this](const httplib::Request& req, httplib::Response& res) {
      const std::string md5 = utils::Base64Encode(Digest(EVP_md5(), req.body));
      const std::string type = req.get_header_value("Content-Type");
      const std::string date = req.get_header_value("Date");
      // The lines are method, digest, type, date and resource, in that order, with the bucket in
      // front of the path: for the key abc.png the last line is "/shop-pics/abc.png". A change to
      // the order or to one line gives another signature and a 403.
      const std::string signed_text = "PUT\n" + md5 + "\n" + type + "\n" + date + "\n/" + kBucket + req.path;
      const bool date_ok = std::regex_match(
          date, std::regex(R"((Mon|Tue|Wed|Thu|Fri|Sat|Sun), \d\d (Jan|Feb|Mar|Apr|May|Jun|Jul|Aug|Sep|Oct|Nov|Dec) )"
                           R"(\d{4} \d\d:\d\d:\d\d GMT)"));
      std::lock_guard lock(mu_);
      // The digest is taken from the body as received, so a body that changed on the way is
      // refused like a wrong signature.
      if (!date_ok || req.get_header_value("Content-MD5") != md5 ||
          req.get_header_value("Authorization") !=
              std::string("OSS ") + kKeyId + ":" + utils::Base64Encode(HmacSha1(kSecret, signed_text))) {
        res.status = 403;
        return;
      }
      // Counts puts that passed the signature check, starting at 1, so the default fail_put_ of 0
      // matches none of them.
      if (++puts_ == fail_put_) {
        res.status = 500;
        return;
      }
      // The leading slash is cut off so that the map key equals what KeyOf returns.
      objects_[req.path.substr(1)] = {req.body, type, req.get_header_value("Content-Disposition")};
    });
    ToolsTest::SetUp();
  }

  struct Part {
    std::string field, content, filename;
  };
  // Parts are labelled text/plain whatever they hold, so an image/jpeg seen at the store cannot
  // have come from the form. A part with an empty filename is an ordinary field, not a file.
  AdminReply Upload(const std::string& route, const std::vector<Part>& parts) {
    httplib::MultipartFormDataItems items;
    for (const Part& p : parts) items.push_back({p.field, p.content, p.filename, "text/plain"});
    auto res = loopback_->client().Post("/api/web/" + route, {{"token", AdminStaffToken(4)}}, items);
    if (!res) return {"no answer", nullptr};
    return {res->body, comm::Json::parse(res->body, nullptr, false)};
  }
  // Returns a copy made under the lock, so a test can look through it without holding mu_.
  std::map<std::string, StoredObject> Objects() {
    std::lock_guard lock(mu_);
    return objects_;
  }
  // The key of an address answered for the bucket.
  static std::string KeyOf(const comm::Json& address) {
    const std::string prefix = std::string("http://") + kBucket + "." + kEndpoint + "/";
    const std::string text = address.is_string() ? address.get<std::string>() : address.dump();
    // An address with another prefix comes back as a readable message, which then shows up in the
    // failed comparison.
    return text.rfind(prefix, 0) == 0 ? text.substr(prefix.size()) : "not an address: " + text;
  }

  testsupport::FakeHttpServer store_;
  std::mutex mu_;
  int puts_ = 0;
  int fail_put_ = 0;
  std::map<std::string, StoredObject> objects_;
};

TEST_F(UploadsTest, EachFileGetsAKeyOfItsOwnAndATypeFromTheTable) {
  struct Case {
    std::string filename;
    std::string extension;
    std::string content_type;
    std::string disposition;
  };
  const std::string octet = "application/octet-stream";
  // The extension keeps its case, but the type lookup ignores it: .JPG is stored as image/jpeg.
  // Only the last extension counts, and a dot before a slash does not. One with eleven letters or
  // a per cent sign is dropped. Types such as html and svg keep their extension but are stored as
  // attachments, so that a browser downloads them instead of showing them.
  const std::vector<Case> cases = {
      {"photo.JPG", ".JPG", "image/jpeg", ""},
      {"clip.mp4", ".mp4", "video/mp4", ""},
      {"archive.tar.gz", ".gz", octet, "attachment"},
      {"noext", "", octet, "attachment"},
      {"a.b/c", "", octet, "attachment"},
      {"..", "", octet, "attachment"},
      {"x.html", ".html", octet, "attachment"},
      {"x.svg", ".svg", octet, "attachment"},
      {"x.abcdefghijk", "", octet, "attachment"},
      {"x.p%ng", "", octet, "attachment"},
  };
  // The length is given because the bytes include a zero, where a plain C string would end.
  const std::string bytes("\x89PNG\r\n\x1a\n\0\xff tail", 16);
  for (const Case& test : cases) {
    AdminReply r = Upload("uploadfile", {{"file", bytes + test.filename, test.filename}});
    ASSERT_EQ(r.json["err"], 0) << test.filename << " " << r.body;
    const std::string key = KeyOf(r.json["data"]);
    // The dot is escaped, turning ".gz" into "\.gz", and the whole key must match: 32 lower-case
    // hex digits and nothing else when there is no extension.
    EXPECT_TRUE(std::regex_match(key, std::regex("[0-9a-f]{32}" + std::regex_replace(test.extension,
                                                                                      std::regex(R"(\.)"), R"(\.)"))))
        << test.filename << " -> " << key;
    auto objects = Objects();
    ASSERT_TRUE(objects.contains(key)) << test.filename;
    EXPECT_EQ(objects[key].content, bytes + test.filename);
    EXPECT_EQ(objects[key].content_type, test.content_type) << test.filename;
    EXPECT_EQ(objects[key].disposition, test.disposition) << test.filename;
  }
  // A file of no bytes is still a file and gets stored.
  AdminReply empty = Upload("uploadfile", {{"file", "", "empty.png"}});
  ASSERT_EQ(empty.json["err"], 0) << empty.body;
  EXPECT_EQ(Objects()[KeyOf(empty.json["data"])].content, "");
}

TEST_F(UploadsTest, SeveralFilesInOrderUntilTheFirstFailure) {
  // The note between the files is skipped, and the addresses follow the order of the files. Equal
  // names must not share a key, or the second would replace the first.
  AdminReply two = Upload("uploadfiles", {{"file", "one", "same.png"}, {"note", "text", ""}, {"file", "two", "same.png"}});
  ASSERT_EQ(two.json["err"], 0) << two.body;
  ASSERT_EQ(two.json["data"].size(), 2u);
  const std::string first = KeyOf(two.json["data"][0]), second = KeyOf(two.json["data"][1]);
  EXPECT_NE(first, second);
  EXPECT_EQ(Objects()[first].content, "one");
  EXPECT_EQ(Objects()[second].content, "two");

  {
    std::lock_guard lock(mu_);
    objects_.clear();
    // Two puts have been counted so far, so this is 5: a is put 3, b is put 4, and c fails as put
    // 5.
    fail_put_ = puts_ + 3;
  }
  EXPECT_EQ(Upload("uploadfiles", {{"file", "a", "a.png"}, {"file", "b", "b.gif"}, {"file", "c", "c.jpg"}}).body,
            kUploadFailed);
  std::vector<std::string> kept;
  for (const auto& [key, object] : Objects()) kept.push_back(object.content);
  // The map is ordered by generated keys, so the contents are sorted before comparing. Files
  // stored before the failure stay in the store, although the answer gives no address for them.
  std::sort(kept.begin(), kept.end());
  EXPECT_EQ(kept, (std::vector<std::string>{"a", "b"}));

  // No file at all is a success with null data here, while uploadfile answers it as a failure.
  EXPECT_EQ(Upload("uploadfiles", {{"note", "text", ""}}).body, R"({"err":0,"data":null,"msg":"ok"})");
}

TEST_F(UploadsTest, FailuresAnswerUploadFailed) {
  // No file, not a multipart form, a file over 20 MiB: nothing is sent.
  EXPECT_EQ(Upload("uploadfile", {{"note", "text", ""}}).body, kUploadFailed);
  for (const char* route : {"uploadfile", "uploadfiles"}) {
    EXPECT_EQ(Post(route, {{"file", "x"}}, 4).body, kUploadFailed) << route;
    // One byte over the limit is enough.
    EXPECT_EQ(Upload(route, {{"file", std::string(router::kUploadBodyBytes + 1, 'z'), "big.mp4"}}).body, kUploadFailed)
        << route;
    EXPECT_EQ(Post(route, {}, 0).json["err"], 2) << route;
  }
  EXPECT_TRUE(store_.Requests().empty());

  // A bucket name the store would refuse, a secret the store does not know.
  auto conf = std::make_shared<configs::Config>(*configs::Conf());
  // A changed copy replaces the configuration, as the running server reads the current one. The
  // capitals and the underscore make the name invalid, and the upload fails before a request goes
  // out.
  conf->Alioss.BucketName = "Bad_Bucket";
  configs::ReplaceConf(conf);
  EXPECT_EQ(Upload("uploadfile", {{"file", "x", "x.png"}}).body, kUploadFailed);
  EXPECT_TRUE(store_.Requests().empty());
  conf = std::make_shared<configs::Config>(*configs::Conf());
  conf->Alioss.BucketName = kBucket;
  conf->Alioss.AccessKeySecret = "another-secret";
  configs::ReplaceConf(conf);
  EXPECT_EQ(Upload("uploadfiles", {{"file", "x", "x.png"}}).body, kUploadFailed);
  // This time the request did reach the store, which answered 403 and kept nothing.
  EXPECT_EQ(store_.Requests().size(), 1u);
  EXPECT_TRUE(Objects().empty());
}

}  // namespace
}  // namespace korvane::api::web
