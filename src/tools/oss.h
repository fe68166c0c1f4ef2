#pragma once
// Our client of the object store (the settings section `alioss`): one PUT
// of a whole object, signed with the account's key pair. Uploaded files are
// stored under keys nobody can guess or make collide, and under a content
// type from a fixed table, so that no upload can be served as a page of the
// bucket's domain. The access key secret never reaches a log line or an
// error text.
#include <string>
#include <string_view>

#include "configs/config.h"
#include "utils/status.h"

namespace korvane::tools {

// The extension of an uploaded file's name: from its last "." (no "/"
// after it), kept only when 1 to 10 ASCII letters or digits follow, case
// kept; else "".
std::string UploadExtension(std::string_view filename);

// The MD5 hex of the Unix time in nanoseconds (decimal) followed by 16
// random bytes, then the file name's extension.
std::string UploadKey(std::string_view filename);

// How an object of the key's extension is stored: a type of the fixed table
// shown inline, anything else "application/octet-stream" as a download.
struct StoredType {
  std::string content_type;
  bool attachment = false;
};
StoredType StoredTypeOf(std::string_view key);

// "http://" + BucketName + "." + Endpoint + "/" + key: the address staff
// and the shop read the object at.
std::string ObjectAddress(const configs::Alioss& store, std::string_view key);

// The "Authorization" value of a PUT with these headers.
std::string PutAuthorization(const configs::Alioss& store, std::string_view key, std::string_view content_md5,
                             std::string_view content_type, std::string_view date);

// Puts `content` under `key` to `put_base` + "/" + key (`put_base` ""
// means "https://" + BucketName + "." + Endpoint). Refused before sending
// when the settings lack a key pair, an endpoint or a valid bucket name;
// only an answer 200 is success.
Status PutObject(const configs::Alioss& store, const std::string& put_base, const std::string& key,
                 std::string_view content);

}  // namespace korvane::tools
