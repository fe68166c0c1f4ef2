/*
 * Sums money per region with up to three queries and derives the reported figures from the raw
 * sums. A TotalsQuery carries the shared FROM and WHERE text with its bound values;
 * SumRegionTotals extends it for cities, for the counties apart and for province 22. RegionTotals
 * keeps what was read, and City and Rest22 do their subtractions when asked, so a county is never
 * taken off a stored total twice. Values are bound by position, so each argument list must follow
 * the order of the "?" marks in its SQL.
 */
#include "tools/region_figures.h"

#include <cctype>

namespace korvane::tools {
namespace {

// 3 gives "?,?,?". 0 gives an empty text, which would leave an invalid "IN ()", so the lists
// passed here must not be empty.
std::string Placeholders(size_t n) {
  std::string out;
  for (size_t i = 0; i < n; ++i) out += i ? ",?" : "?";
  return out;
}

void Append(db::Args& to, const db::Args& more) { to.insert(to.end(), more.begin(), more.end()); }

// Adds `query`'s (k, m) rows to `into`.
Status Grouped(db::Executor& db, const std::string& query, const db::Args& args,
               std::map<std::string, int64_t>& into) {
  auto [rows, st] = db.Select(query, args);
  if (!st.ok()) return st;
  for (const db::OneRow& row : rows) into[row.Get("k")] += db::Atoi64(row.Get("m"));
  return {};
}

}  // namespace

const std::vector<std::string>& OperatorProvinces() {
  static const std::vector<std::string> provinces = {"22", "23", "21", "14", "61", "13", "41",
                                                     "12", "37", "34", "32", "33", "62", "44"};
  return provinces;
}

const std::vector<CountyApart>& CountiesApart() {
  static const std::vector<CountyApart> counties = {{"220112", "2201"}, {"220382", "2203"}, {"220323", "2203"},
                                                    {"210181", "2101"}, {"210123", "2101"}, {"210124", "2101"},
                                                    {"211281", "2112"}};
  return counties;
}

std::optional<int64_t> RegionTotals::City(const std::string& prefix) const {
  auto it = city.find(prefix);
  // A city without rows gives no value rather than 0, which lets a caller tell the two apart.
  if (it == city.end()) return std::nullopt;
  int64_t total = it->second;
  if (adjusted) {
    for (const CountyApart& c : CountiesApart()) {
      // With 2101 at 1000 and its counties 210181, 210123 and 210124 at 50, 200 and 100, the city
      // reports 650.
      if (c.city == prefix) total -= County(c.county);
    }
  }
  return total;
}

int64_t RegionTotals::County(const std::string& code) const {
  auto it = county.find(code);
  return it == county.end() ? 0 : it->second;
}

int64_t RegionTotals::Rest22() const {
  auto unreduced = [&](const std::string& prefix) {
    auto it = city.find(prefix);
    return it == city.end() ? int64_t{0} : it->second;
  };
  // Subtracting 2203 also removes county 220323, which lies inside it, so that county is added
  // back: 1000 + 50 - 300 - 200 gives 550. This needs totals read with `adjust` set, since
  // province22 otherwise stays 0.
  return province22 + County("220323") - unreduced("2201") - unreduced("2203");
}

Condition OperatorCityRule(const std::string& column) {
  // A province's own code such as "220000" ends in "0000" and is left out, so its money is not
  // counted as a city's.
  Condition rule{"RIGHT(" + column + ",4) <> '0000' AND LEFT(" + column + ",2) IN (" +
                     Placeholders(OperatorProvinces().size()) + ")",
                 {}};
  for (const std::string& p : OperatorProvinces()) rule.args.emplace_back(p);
  return rule;
}

// Has no "?" of its own, which is why the province query can run with the arguments of `from`
// alone.
std::string Province22Rule(const std::string& column) {
  return column + " LIKE '22%' AND RIGHT(" + column + ",4) <> '0000'";
}

TotalsQuery AgentsPayQuery(const std::string& first, const std::string& last) {
  return {"FROM pay_log p JOIN user u ON u.id = p.user_id "
          "WHERE p.status = 2 AND p.dataid = 258 AND p.endtime >= ? AND p.endtime <= ?",
          {first, last},
          "u.region2",
          "p.money",
          OperatorCityRule("u.region2"),
          Province22Rule("u.region2")};
}

Result<RegionTotals> SumRegionTotals(db::Executor& db, const TotalsQuery& q) {
  RegionTotals totals;
  totals.adjusted = q.adjust;
  const std::string sum = "SUM(" + q.money + ") AS m ";

  // The order is that of the marks in the text: `from`, then the city rule, then the filter.
  db::Args args = q.args;
  Append(args, q.city_rule.args);
  Append(args, q.filter.args);
  Status st = Grouped(db,
                      "SELECT LEFT(" + q.column + ",4) AS k, " + sum + q.from + " AND " + q.city_rule.sql +
                          " AND " + q.filter.sql + " GROUP BY LEFT(" + q.column + ",4)",
                      args, totals.city);
  // After a failure the totals may be partly filled, so the status must be checked before they are
  // used.
  if (!st.ok() || !q.adjust) return {std::move(totals), st};

  // Starts again from the arguments of `from`: the city rule and the request's filter do not apply
  // to the county and province queries.
  args = q.args;
  for (const CountyApart& c : CountiesApart()) args.emplace_back(c.county);
  st = Grouped(db,
               "SELECT " + q.column + " AS k, " + sum + q.from + " AND " + q.column + " IN (" +
                   Placeholders(CountiesApart().size()) + ") GROUP BY " + q.column,
               args, totals.county);
  if (!st.ok()) return {std::move(totals), st};

  // A SUM without GROUP BY returns one row even when nothing matches, so there is a row to read.
  auto [row, one] = db.SelectOne("SELECT " + sum + q.from + " AND " + q.province22_rule, q.args);
  if (!one.ok()) return {std::move(totals), one};
  totals.province22 = db::Atoi64(row.Get("m"));
  return {std::move(totals), {}};
}

bool ProvinceFilterValid(std::string_view text) {
  if (text.empty() || text == "21,22,23") return true;
  return text.size() >= 2 && std::isdigit(static_cast<unsigned char>(text[0])) &&
         std::isdigit(static_cast<unsigned char>(text[1]));
}

Condition ProvinceFilter(std::string_view province, const std::string& column) {
  if (province.empty()) return {"1=1", {}};
  // Must come before the prefix case, which would turn this text into "21%" and lose the other two
  // provinces.
  if (province == "21,22,23") return {"LEFT(" + column + ",2) IN (?,?,?)", {"21", "22", "23"}};
  // "220100" becomes "22%". The text should have passed ProvinceFilterValid, which makes sure that
  // the two characters are digits and not LIKE wildcards.
  return {column + " LIKE ?", {std::string(province.substr(0, 2)) + "%"}};
}

}  // namespace korvane::tools
