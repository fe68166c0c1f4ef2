/*
 * Turns three database tables into two views of the regions: a flat table from code to names
 * behind a shared lock, and a tree of JSON nodes replaced whole through an atomic pointer.
 * LoadRegions works from provinces down, because each lower level takes its parents' names from
 * maps filled on the way. The tree is published before the county entries are set, so the two
 * views do not change at the same moment.
 */
#include "configs/region.h"

#include <algorithm>
#include <atomic>
#include <functional>
#include <mutex>

#include "logs/logs.h"

namespace korvane::safemap {

// Returns a copy made under the lock, so the caller holds nothing that a later Set could change.
Region SafeMap::Get(const std::string& code) const {
  std::shared_lock lock(lock_);
  auto it = data_.find(code);
  return it == data_.end() ? Region{} : it->second;
}

void SafeMap::Set(const std::string& code, std::string province, std::string city, std::string area,
                  std::string region_name) {
  std::unique_lock lock(lock_);
  data_[code] = Region{std::move(province), std::move(city), std::move(area), std::move(region_name)};
}

}  // namespace korvane::safemap

namespace korvane::configs {

namespace {

using Json = nlohmann::ordered_json;

std::atomic<std::shared_ptr<const RegionTree>>& TreeSlot() {
  // The slot starts with an empty tree, not null, so PublishTree can copy from it on the first
  // load.
  static std::atomic<std::shared_ptr<const RegionTree>> slot{std::make_shared<const RegionTree>()};
  return slot;
}

db::Results ReadAll(db::Database& db, const char* query) {
  auto [rows, st] = db.Select(query);
  if (!st.ok()) logs::Error(st.message());
  return rows;
}

std::string Lookup(const std::map<std::string, std::string>& names, const std::string& code) {
  auto it = names.find(code);
  return it == names.end() ? std::string() : it->second;
}

Json Node(const std::string& code, const std::string& name) {
  return Json{{"name", "[" + code + "]" + name}};
}

using ByParent = std::map<std::string, std::map<std::string, const db::OneRow*>>;

// Children are linked by parent_id, unlike the keyed table, which goes by
// the digits of the code; within a parent they ascend by code.
ByParent GroupByParent(const db::Results& rows, const char* id_column) {
  ByParent out;
  // The groups point into `rows`, which must outlive them unchanged. A code repeated under one
  // parent keeps its last row.
  for (const auto& row : rows) out[row.Get("parent_id")][row.Get(id_column)] = &row;
  return out;
}

Json Children(const ByParent& groups, const std::string& parent,
              const std::function<Json(const std::string& code, const db::OneRow&)>& make) {
  Json out = Json::object();
  auto it = groups.find(parent);
  if (it == groups.end()) return out;
  // An ordered_json object keeps insertion order, so walking the sorted map is what makes the keys
  // ascend.
  for (const auto& [code, row] : it->second) out[code] = make(code, *row);
  return out;
}

void PublishTree(const db::Results& provinces, const db::Results& cities, const db::Results& areas) {
  const ByParent cities_of = GroupByParent(cities, "city_id");
  const ByParent areas_of = GroupByParent(areas, "area_id");
  // Works on a copy, so readers holding the old snapshot are undisturbed. A province found in the
  // rows has its node rebuilt whole, children included.
  auto tree = std::make_shared<RegionTree>(*TreeSlot().load());
  for (const auto& province : provinces) {
    const std::string code = province.Get("province_id");
    Json node = Node(code, province.Get("name"));
    node["children"] = Children(cities_of, code, [&](const std::string& city_code, const db::OneRow& city) {
      Json c = Node(city_code, city.Get("name"));
      c["children"] = Children(areas_of, city_code, [](const std::string& area_code, const db::OneRow& area) {
        return Node(area_code, area.Get("name"));
      });
      return c;
    });
    (*tree)[code] = std::move(node);
  }
  TreeSlot().store(std::move(tree));
}

}  // namespace

safemap::SafeMap& Region() {
  static safemap::SafeMap table;
  return table;
}

bool KnownRegion(const std::string& code) {
  return code.size() == 6 &&
         std::all_of(code.begin(), code.end(), [](char ch) { return ch >= '0' && ch <= '9'; }) &&
         !Region().Get(code).RegionName.empty();
}

std::shared_ptr<const RegionTree> RegionMap() { return TreeSlot().load(); }

void LoadRegions(db::Database& db) {
  auto& table = Region();
  std::map<std::string, std::string> province_names;
  const db::Results provinces = ReadAll(db, "SELECT province_id, name FROM province");
  for (const auto& row : provinces) {
    const std::string name = row.Get("name");
    table.Set(row.Get("province_id"), name, "", "", name);
    province_names[row.Get("province_id")] = name;
  }

  std::map<std::string, std::string> city_names;
  const db::Results cities = ReadAll(db, "SELECT parent_id, city_id, name FROM city");
  for (const auto& row : cities) {
    const std::string code = row.Get("city_id");
    // The province code is the first two digits and four zeros: 440300 looks up 440000. With no
    // such province the joined name begins with "-".
    const std::string province = Lookup(province_names, code.substr(0, 2) + "0000");
    const std::string name = row.Get("name");
    table.Set(code, province, name, "", province + "-" + name);
    city_names[code] = name;
  }

  const db::Results areas = ReadAll(db, "SELECT parent_id, area_id, name FROM area");
  PublishTree(provinces, cities, areas);

  for (const auto& row : areas) {
    const std::string code = row.Get("area_id");
    const std::string province = Lookup(province_names, code.substr(0, 2) + "0000");
    // County 440305 looks up city 440300. When no city row has that code, the middle name is empty
    // and the joined text reads "province--county".
    const std::string city = Lookup(city_names, code.substr(0, 4) + "00");
    const std::string name = row.Get("name");
    table.Set(code, province, city, name, province + "-" + city + "-" + name);
  }
}

}  // namespace korvane::configs
