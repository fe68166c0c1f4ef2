#pragma once
// The region reference table: 6-digit area codes to the names of their
// province, city and county, loaded from the main database's `province`,
// `city` and `area` tables, and the same data as a province/city/county tree
// for the back office.
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <shared_mutex>
#include <string>

#include "db/database.h"

namespace korvane::safemap {

// The names of one code; RegionName is the names joined by "-".
struct Region {
  std::string Province;
  std::string City;
  std::string Area;
  std::string RegionName;
};

// A map read by many request threads while a reload writes it entry by entry.
class SafeMap {
 public:
  // An unknown code gives four empty texts.
  Region Get(const std::string& code) const;
  void Set(const std::string& code, std::string province, std::string city, std::string area,
           std::string region_name);

 private:
  mutable std::shared_mutex lock_;
  std::map<std::string, Region> data_;
};

}  // namespace korvane::safemap

namespace korvane::configs {

// Province code to province node {"name": "[code]name", "children": {city
// code: {"name", "children": {county code: {"name"}}}}}, ready to answer as
// JSON; keys ascend.
using RegionTree = std::map<std::string, nlohmann::ordered_json>;

// The service's one table, keyed by province, city and county codes alike.
safemap::SafeMap& Region();
// Whether the text is six decimal digits that the table names.
bool KnownRegion(const std::string& code);
// A snapshot of the tree; a reload publishes a new one in one step.
std::shared_ptr<const RegionTree> RegionMap();

// Loads the table from `db`. A query that fails is logged and gives no rows:
// its level gets no entries and the levels below find empty names for it.
// Entries and province nodes whose codes disappeared stay.
void LoadRegions(db::Database& db);

}  // namespace korvane::configs
