#pragma once
// SQL fragments that handlers join into their statements: each carries its
// text with "?" placeholders and the values to bind, in order, never the
// values themselves.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "db/database.h"
#include "utils/status.h"

namespace korvane::tools {

struct Condition {
  std::string sql;
  db::Args args;
};

// Limits `field` (one of the caller's fixed column names) to the area of an
// area code of 2 to 6 digits: characters 3-6 all "0" (or absent): a
// province, field LIKE its first 2 digits + "%"; else characters 5-6 all "0"
// (or absent): a city, LIKE its first 4 digits + "%"; else a county, field
// equal to the code. Any other code is refused.
Result<Condition> GetRegion(std::string_view region, std::string_view field);

// The distinct non-empty integer values of `field` over the rows, each at its
// last occurrence (3,5,,3,7 gives 5,3,7), and their text joined by ",". A
// value that is not an integer is refused: the list is meant to be bound.
struct IdList {
  std::vector<int64_t> ids;
  std::string text;
};
Result<IdList> ReturnWhereStr(const db::Results& result, std::string_view field);

// "column IN (?,?,...)"; an empty list matches nothing ("1=0").
Condition InList(std::string_view column, const std::vector<int64_t>& ids);
// "column NOT IN (?,?,...)"; an empty list excludes nothing ("1=1").
Condition NotInList(std::string_view column, const std::vector<int64_t>& ids);
// "column IN (4,8,15)" with the integers written into the text, for a list
// that may outgrow the 65,535 values one prepared statement binds; being
// integers, they cannot carry SQL. An empty list matches nothing ("1=0").
Condition InIntegers(std::string_view column, const std::vector<int64_t>& ids);

// The text with "\", "%" and "_" escaped by "\", for a LIKE pattern.
std::string EscapeLike(std::string_view text);
// "%text%" with the text escaped.
std::string LikeContains(std::string_view text);

// The filter conditions of a list route, joined by " and ":
//   tools::Filter f;
//   f.Range("money", req.min_money, req.max_money).DateRange("time", req.start, req.end);
//   db.Select("SELECT ... WHERE " + f.Where() + " LIMIT ?, ?", f.ArgsWith({offset, limit}));
// A condition that holds "or" must bring its own parentheses.
class Filter {
 public:
  // column >= min and column <= max, each only when given (not empty).
  Filter& Range(std::string_view column, std::string_view min, std::string_view max);
  // The same on a date-time column, the maximum day extended to its last
  // second (" 23:59:59").
  Filter& DateRange(std::string_view column, std::string_view min, std::string_view max);
  Filter& Add(Condition condition);
  Filter& Add(std::string_view sql, db::Args args = {});

  // The conditions joined by " and "; "1=1" when there are none.
  std::string Where() const;
  const db::Args& Args() const { return args_; }
  // The filter's values followed by more, for the placeholders after WHERE.
  db::Args ArgsWith(const db::Args& more) const;

 private:
  std::vector<std::string> conditions_;
  db::Args args_;
};

}  // namespace korvane::tools
