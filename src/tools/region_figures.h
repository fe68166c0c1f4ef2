#pragma once
// Money per region as the regional figures report it: city totals keyed by
// the city's four-digit prefix, the seven counties that are reported apart
// from their cities, and the rest of province 22 ("22----": the province
// outside the cities 2201 and 2203, plus county 220323).
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "db/database.h"
#include "tools/sql.h"
#include "utils/status.h"

namespace korvane::tools {

// The operator's provinces, by the first two digits of an area code.
const std::vector<std::string>& OperatorProvinces();

struct CountyApart {
  std::string county;
  std::string city;  // four-digit prefix of the city it is taken out of
};
// In their reporting order: 220112, 220382, 220323, 210181, 210123, 210124,
// 211281.
const std::vector<CountyApart>& CountiesApart();

inline constexpr std::string_view kRestOf22 = "22----";

struct RegionTotals {
  std::map<std::string, int64_t> city;    // unreduced, by four-digit prefix
  std::map<std::string, int64_t> county;  // the counties apart, by code
  int64_t province22 = 0;
  // Whether the counties are taken out of their cities.
  bool adjusted = false;

  // The city's total less its counties when adjusted; none when the city
  // has no total of its own.
  std::optional<int64_t> City(const std::string& prefix) const;
  int64_t County(const std::string& code) const;
  // province22 + county 220323 - city 2201 - city 2203, the cities unreduced.
  int64_t Rest22() const;
};

// How to sum one store's money per region. `from` is "FROM ... WHERE ..."
// with its own bound `args`; `column` holds the region code and `money` the
// amount (both fixed names of the caller).
struct TotalsQuery {
  std::string from;
  db::Args args;
  std::string column;
  std::string money;
  // Which rows count as city rows (with its bound values), and which as
  // rows of province 22.
  Condition city_rule;
  std::string province22_rule;
  // The request's own region filter, applied to the city totals.
  Condition filter = {"1=1", {}};
  // Whether the county and province-22 totals are read and the counties
  // taken out of their cities.
  bool adjust = true;
};

// City rows of the pay tables: codes that are no province code, in an
// operator province.
Condition OperatorCityRule(const std::string& column);
// Rows of province 22 that are no province code.
std::string Province22Rule(const std::string& column);

// The agents' paid room-card orders of `pay_log` whose `endtime` lies in
// [first, last] (moments), by the agent's `region2`.
TotalsQuery AgentsPayQuery(const std::string& first, const std::string& last);

// Two or three grouped queries; the first failure is the result.
Result<RegionTotals> SumRegionTotals(db::Executor& db, const TotalsQuery& q);

// Whether `text` is empty, "21,22,23" or begins with two digits: the forms
// of a report's province filter.
bool ProvinceFilterValid(std::string_view text);
// The filter of a report's province on `column`: nothing for "", the
// provinces 21, 22 and 23 for "21,22,23", else the codes beginning with its
// first two characters.
Condition ProvinceFilter(std::string_view province, const std::string& column);

}  // namespace korvane::tools
