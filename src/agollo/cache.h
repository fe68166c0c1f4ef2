#pragma once
// The last known keys and values of every namespace, and the backup file
// that holds them all.
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <utility>

#include "utils/status.h"

namespace korvane::agollo {

using Values = std::map<std::string, std::string>;

// A map of texts safe for concurrent use: one namespace's values, or the
// client's last release key by namespace.
class Cache {
 public:
  // The value and whether it was found; a missing key gives "".
  std::pair<std::string, bool> Get(const std::string& key) const;
  void Set(const std::string& key, std::string value);
  void Delete(const std::string& key);
  // A copy of all keys and values at the moment of the call.
  Values Dump() const;

 private:
  mutable std::mutex mutex_;
  Values kv_;
};

class NamespaceCache {
 public:
  // The namespace's values, created empty when the namespace is new.
  std::shared_ptr<Cache> MustGetCache(const std::string& name);
  // Removes every namespace.
  void Drain();
  // Every namespace's values, each copied as it is when its turn comes.
  std::map<std::string, Values> Dump() const;

  // Writes every namespace to the backup file, readable by the owner only
  // because it holds every secret setting. The file is replaced whole, so a
  // reader never finds it half written.
  Status Dump(const std::string& file_name) const;
  // Replaces the whole cache by the backup file's content; on any error the
  // cache is left empty.
  Status Load(const std::string& file_name);

 private:
  mutable std::shared_mutex lock_;
  std::map<std::string, std::shared_ptr<Cache>> caches_;
};

}  // namespace korvane::agollo
