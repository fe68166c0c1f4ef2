/*
 * Keeps the values of namespaces in memory and copies them to and from a JSON backup file. Two
 * levels of locks protect them: lock_ guards the map from name to Cache, and each Cache's mutex_
 * guards its own values. Where both are held, lock_ is taken first, and new code must keep that
 * order to avoid a deadlock. Load builds on Drain and MustGetCache, and the file form of Dump
 * writes what the in-memory form returns.
 */
#include "agollo/cache.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <vector>

namespace korvane::agollo {

std::pair<std::string, bool> Cache::Get(const std::string& key) const {
  std::lock_guard lock(mutex_);
  auto it = kv_.find(key);
  if (it == kv_.end()) return {"", false};
  return {it->second, true};
}

void Cache::Set(const std::string& key, std::string value) {
  std::lock_guard lock(mutex_);
  kv_[key] = std::move(value);
}

void Cache::Delete(const std::string& key) {
  std::lock_guard lock(mutex_);
  kv_.erase(key);
}

Values Cache::Dump() const {
  std::lock_guard lock(mutex_);
  return kv_;
}

std::shared_ptr<Cache> NamespaceCache::MustGetCache(const std::string& name) {
  {
    std::shared_lock read(lock_);
    auto it = caches_.find(name);
    if (it != caches_.end()) return it->second;
  }
  // The shared lock is gone before this one is taken, so another thread may have added the name in
  // between; the null test then keeps that thread's Cache.
  std::unique_lock write(lock_);
  auto& cache = caches_[name];
  if (!cache) cache = std::make_shared<Cache>();
  return cache;
}

void NamespaceCache::Drain() {
  std::unique_lock write(lock_);
  // A caller still holding a Cache from MustGetCache keeps it alive, but detached: the next
  // MustGetCache for that name makes a new one.
  caches_.clear();
}

std::map<std::string, Values> NamespaceCache::Dump() const {
  std::shared_lock read(lock_);
  std::map<std::string, Values> all;
  for (const auto& [name, cache] : caches_) all[name] = cache->Dump();
  return all;
}

namespace {

std::string SystemError(const std::string& what, const std::string& file_name) {
  return what + " " + file_name + ": " + std::strerror(errno);
}

Status WriteAll(int fd, const std::string& bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    // write may take fewer bytes than asked: if 4096 of 10000 go out, the next turn offers the
    // 5904 left from offset 4096.
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Status::Fail(std::strerror(errno));
    done += static_cast<std::size_t>(n);
  }
  return {};
}

// The backup's content as namespace -> key -> value; error texts never
// quote the content, which holds secrets.
Result<std::map<std::string, Values>> ParseBackup(const std::string& bytes, const std::string& file_name) {
  using Json = nlohmann::json;
  using Out = Result<std::map<std::string, Values>>;
  // With exceptions off, a syntax error or an empty file gives a discarded value, and no parser
  // text that might quote a secret.
  Json document = Json::parse(bytes, nullptr, false);
  if (document.is_discarded()) return Out::Fail("backup file " + file_name + " is not valid JSON");
  if (!document.is_object()) return Out::Fail("backup file " + file_name + " is not a map of namespaces");
  std::map<std::string, Values> all;
  for (const auto& [name, values] : document.items()) {
    if (!values.is_object())
      return Out::Fail("backup file " + file_name + ": namespace " + name + " is not a map");
    Values& out = all[name];
    for (const auto& [key, value] : values.items()) {
      if (!value.is_string()) {
        return Out::Fail("backup file " + file_name + ": namespace " + name +
                         " holds a value that is not a text");
      }
      out[key] = value.get<std::string>();
    }
  }
  return {std::move(all), {}};
}

}  // namespace

Status NamespaceCache::Dump(const std::string& file_name) const {
  std::string bytes = nlohmann::json(Dump()).dump();
  // The temporary file sits beside the target because rename replaces a file in one step only
  // within one file system.
  std::string temp = file_name + ".XXXXXX";
  std::vector<char> pattern(temp.begin(), temp.end());
  pattern.push_back('\0');
  // mkstemp creates the file with mode 0600; rename keeps that mode.
  int fd = ::mkstemp(pattern.data());
  if (fd < 0) return Status::Fail(SystemError("open", file_name));
  temp.assign(pattern.data());
  Status written = WriteAll(fd, bytes);
  ::close(fd);
  if (!written.ok()) {
    ::unlink(temp.c_str());
    return Status::Fail("write " + file_name + ": " + written.message());
  }
  if (::rename(temp.c_str(), file_name.c_str()) != 0) {
    // The text is made before unlink, which may overwrite errno.
    Status failed = Status::Fail(SystemError("rename", file_name));
    ::unlink(temp.c_str());
    return failed;
  }
  return {};
}

Status NamespaceCache::Load(const std::string& file_name) {
  Drain();
  std::ifstream file(file_name, std::ios::binary);
  if (!file) return Status::Fail(SystemError("open", file_name));
  std::ostringstream bytes;
  bytes << file.rdbuf();
  if (file.bad()) return Status::Fail(SystemError("read", file_name));
  // Parsing ends before the first Set, so a bad value in the last namespace cannot leave earlier
  // ones loaded.
  auto [all, status] = ParseBackup(bytes.str(), file_name);
  if (!status.ok()) return status;
  for (auto& [name, values] : all) {
    std::shared_ptr<Cache> cache = MustGetCache(name);
    for (auto& [key, value] : values) cache->Set(key, std::move(value));
  }
  return {};
}

}  // namespace korvane::agollo
