/*
 * Takes multipart uploads from staff, puts them in the object store and answers with their
 * addresses. Both handlers check the token first, then that the body was read as a multipart form,
 * and pass each file to one storing step. That step logs the exact cause of a failure and returns
 * an empty address, which the handlers turn into a single general refusal.
 */
#include "api/web/content/uploads.h"

#include <string>
#include <vector>

#include "comm/envelope.h"
#include "comm/json.h"
#include "configs/configs.h"
#include "jwtauth/auth.h"
#include "logs/logs.h"
#include "tools/oss.h"

namespace korvane::api::web {
namespace {

constexpr char kUploadFailed[] = "上传失败";

// False, with the failure logged, when the request is no readable
// multipart form.
bool MultipartRead(const router::Context& c) {
  if (!c.BodyError().empty()) {
    logs::Error("上传读取失败:", c.BodyError());
    return false;
  }
  if (c.ContentType() != "multipart/form-data") {
    logs::Error("上传失败: 不是 multipart 表单");
    return false;
  }
  return true;
}

// The stored file's address, or "" once the failure is logged.
std::string Store(const router::File& file) {
  // The bound itself is allowed: a file of exactly `kUploadBodyBytes` is stored, one byte more is
  // refused.
  if (file.content.size() > router::kUploadBodyBytes) {
    logs::Error("上传失败: 文件超过 20MB ", file.filename);
    return "";
  }
  // The put and the address below use this same configuration and key, so the address returned
  // belongs to the object just stored.
  auto conf = configs::Conf();
  const std::string key = tools::UploadKey(file.filename);
  if (Status st = tools::PutObject(conf->Alioss, conf->OssApi, key, file.content); !st.ok()) {
    logs::Error("上传失败 ", key, ":", st.message());
    return "";
  }
  return tools::ObjectAddress(conf->Alioss, key);
}

}  // namespace

void UploadFile(router::Context& c) {
  auto claims = jwtauth::StaffClaims(c);
  if (!claims) return jwtauth::TokenErr(c);
  if (!MultipartRead(c)) return comm::MsgData(c, 1, kUploadFailed);
  // Null when the form has no such file, so it must be tested before it is passed on by reference.
  const router::File* file = c.FormFile("file");
  if (!file) {
    logs::Error("上传失败: 没有文件");
    return comm::MsgData(c, 1, kUploadFailed);
  }
  const std::string address = Store(*file);
  if (address.empty()) return comm::MsgData(c, 1, kUploadFailed);
  comm::MsgData(c, 0, address, "ok");
}

void UploadFiles(router::Context& c) {
  auto claims = jwtauth::StaffClaims(c);
  if (!claims) return jwtauth::TokenErr(c);
  if (!MultipartRead(c)) return comm::MsgData(c, 1, kUploadFailed);
  // Starts as null and becomes an array with the first address pushed, so a form without files
  // answers null and not an empty array.
  comm::Json addresses(nullptr);
  for (const router::File& file : c.Files()) {
    // Files under other field names are skipped without an error.
    if (file.field != "file") continue;
    const std::string address = Store(file);
    if (address.empty()) return comm::MsgData(c, 1, kUploadFailed);
    addresses.push_back(address);
  }
  comm::MsgData(c, 0, addresses, "ok");
}

}  // namespace korvane::api::web
