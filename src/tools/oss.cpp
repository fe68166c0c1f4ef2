/*
 * Names, types, signs and uploads one object per call. A caller takes a name from UploadKey and
 * hands it to PutObject, which checks the settings, picks the stored type from the key's
 * extension, hashes the content, signs the request and sends it. The MD5, type and date that
 * PutAuthorization signs must be the same strings that go out as headers, or the store computes
 * another signature and refuses the PUT. The functions share no state; a counter inside UploadKey
 * is the one value that lives between calls.
 */
#include "tools/oss.h"

#include <openssl/rand.h>

#include <array>
#include <atomic>
#include <cctype>
#include <chrono>
#include <ctime>

#include "utils/http.h"
#include "utils/sign.h"
#include "utils/utils.h"

namespace korvane::tools {
namespace {

// Types a browser may show inline without running anything of the file.
struct TypeEntry {
  std::string_view extension;  // lower case
  std::string_view content_type;
};
// An extension missing here, such as "html" or "svg", becomes a download in StoredTypeOf. A new
// entry therefore lets browsers open that type in place.
constexpr TypeEntry kTypes[] = {
    {"jpg", "image/jpeg"}, {"jpeg", "image/jpeg"},  {"png", "image/png"},
    {"gif", "image/gif"},  {"webp", "image/webp"},  {"bmp", "image/bmp"},
    {"ico", "image/x-icon"}, {"mp3", "audio/mpeg"}, {"wav", "audio/wav"},
    {"mp4", "video/mp4"},  {"apk", "application/vnd.android.package-archive"},
    {"zip", "application/zip"},
};

// 3 to 63 lower-case letters, digits and "-", not starting or ending in "-".
bool BucketNameValid(std::string_view name) {
  // The length test comes first, so front() and back() never touch an empty view.
  if (name.size() < 3 || name.size() > 63 || name.front() == '-' || name.back() == '-') return false;
  for (char c : name) {
    if (!(std::islower(static_cast<unsigned char>(c)) || std::isdigit(static_cast<unsigned char>(c)) || c == '-'))
      return false;
  }
  return true;
}

// The endpoint becomes the host part of a URL, so "/", "@", "?" and spaces are refused. ":" is let
// through for a port, as in "localhost:9000".
bool HostValid(std::string_view host) {
  if (host.empty()) return false;
  for (char c : host) {
    if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '.' || c == ':')) return false;
  }
  return true;
}

}  // namespace

std::string UploadExtension(std::string_view filename) {
  const std::size_t dot = filename.rfind('.');
  if (dot == std::string_view::npos) return "";
  // A dot at the very end leaves an empty tail, which is refused. "a.tar.gz" gives ".gz", while
  // "a.b/c" leaves "b/c" and fails on the slash below.
  std::string_view tail = filename.substr(dot + 1);
  if (tail.empty() || tail.size() > 10) return "";
  for (char c : tail) {
    // What isalnum accepts above 0x7f depends on the locale, so those bytes are ruled out
    // separately.
    if (!std::isalnum(static_cast<unsigned char>(c)) || static_cast<unsigned char>(c) > 0x7f) return "";
  }
  return "." + std::string(tail);
}

std::string UploadKey(std::string_view filename) {
  const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(
                         std::chrono::system_clock::now().time_since_epoch())
                         .count();
  std::array<unsigned char, 16> noise{};
  if (RAND_bytes(noise.data(), static_cast<int>(noise.size())) != 1) {
    // Without the generator the key still differs per call by its moment
    // and a process-wide counter.
    static std::atomic<uint64_t> counter{0};
    const uint64_t n = ++counter;
    // The low byte goes first: a count of 258 puts 2 and 1 into the first two bytes.
    for (std::size_t i = 0; i < 8; ++i) noise[i] = static_cast<unsigned char>(n >> (8 * i));
  }
  // The noise is passed with its length because it may hold zero bytes, at which a plain C string
  // would end.
  return utils::Md5Sum(std::to_string(nanos) + std::string(reinterpret_cast<char*>(noise.data()), noise.size())) +
         UploadExtension(filename);
}

StoredType StoredTypeOf(std::string_view key) {
  std::string extension = UploadExtension(key);
  // UploadExtension keeps the letter case but the table is lower case: "photo.JPG" gives ".JPG",
  // then ".jpg", and matches "jpg".
  for (char& c : extension) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  for (const TypeEntry& entry : kTypes) {
    // The extension still has its dot. The size test also keeps substr(1) off an empty string,
    // where it would throw.
    if (extension.size() > 1 && extension.substr(1) == entry.extension) return {std::string(entry.content_type), false};
  }
  return {"application/octet-stream", true};
}

std::string ObjectAddress(const configs::Alioss& store, std::string_view key) {
  return "http://" + store.BucketName + "." + store.Endpoint + "/" + std::string(key);
}

std::string PutAuthorization(const configs::Alioss& store, std::string_view key, std::string_view content_md5,
                             std::string_view content_type, std::string_view date) {
  // The store rebuilds this text from the request it receives, so the order and the line breaks
  // are fixed. The resource follows the date directly because no "x-oss-" headers are sent; adding
  // one would mean signing it here too.
  const std::string to_sign = "PUT\n" + std::string(content_md5) + "\n" + std::string(content_type) + "\n" +
                              std::string(date) + "\n/" + store.BucketName + "/" + std::string(key);
  return "OSS " + store.AccessKeyID + ":" + utils::HmacSha1Base64(store.AccessKeySecret, to_sign);
}

Status PutObject(const configs::Alioss& store, const std::string& put_base, const std::string& key,
                 std::string_view content) {
  if (store.AccessKeyID.empty() || store.AccessKeySecret.empty()) return Status::Fail("对象存储密钥未设置");
  if (!HostValid(store.Endpoint)) return Status::Fail("对象存储 Endpoint 无效");
  if (!BucketNameValid(store.BucketName)) return Status::Fail("对象存储 BucketName 无效");
  const StoredType type = StoredTypeOf(key);
  const std::string content_md5 = utils::Md5Base64(content);
  // Taken once and used for both the header and the signature; two clock readings could fall in
  // different seconds.
  const std::string date = utils::HttpDate(std::time(nullptr));
  utils::HttpFields headers{{"Date", date},
                            {"Content-Type", type.content_type},
                            {"Content-Md5", content_md5},
                            {"Authorization", PutAuthorization(store, key, content_md5, type.content_type, date)}};
  // Content-Disposition is not part of the signed text, so it can be added after signing.
  if (type.attachment) headers["Content-Disposition"] = "attachment";
  // `put_base` changes only where the request goes; the signature still names the bucket from the
  // settings.
  const std::string base =
      put_base.empty() ? "https://" + store.BucketName + "." + store.Endpoint : put_base;
  return utils::Put(base + "/" + key, content, headers).status;
}

}  // namespace korvane::tools
