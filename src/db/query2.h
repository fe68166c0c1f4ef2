#pragma once
// Query2: the rows of a query as typed records. A field list names, for each
// column, the member it fills:
//
//   struct Staff { int64_t id; std::string name; bool banned; };
//   const db::Fields<Staff> kStaffFields{{"id", &Staff::id}, {"name", &Staff::name}, {"ban",
//   &Staff::banned}}; std::vector<Staff> staff; Status st = db::Query2(*db, "SELECT id, name, ban FROM staff
//   WHERE region = ?", {region}, staff, kStaffFields);
//
// Columns without a field and fields without a column are ignored. Members may
// be bool, integers of any width and signedness, float, double, std::string
// and std::vector<uint8_t>; any other member type does not compile.
#include <charconv>
#include <concepts>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "db/database.h"

namespace korvane::db {
namespace query2_internal {

using Value = std::optional<std::string>;

// "false" is the one text that reads as false; "0", "1" and "" read as true.
inline void Convert(const Value& value, bool& out) { out = value && *value != "false"; }

// Decimal text only; a text that does not parse leaves 0, and the value is
// kept modulo the member's width, as a narrowing store does.
template <std::integral Integer>
requires(!std::same_as<Integer, bool>) void Convert(const Value& value, Integer& out) {
  out = 0;
  if (!value) return;
  if constexpr (std::is_signed_v<Integer>) {
    out = static_cast<Integer>(Atoi64(*value, 0));
  } else {
    // No sign at all, as for an unsigned parse.
    const char* end = value->data() + value->size();
    uint64_t parsed = 0;
    auto [stop, error] = std::from_chars(value->data(), end, parsed);
    if (error == std::errc() && stop == end) out = static_cast<Integer>(parsed);
  }
}

template <std::floating_point Float>
void Convert(const Value& value, Float& out) {
  out = 0;
  if (!value) return;
  std::string_view text = *value;
  // from_chars takes "-" but not "+".
  bool plus = !text.empty() && text.front() == '+';
  if (plus) text.remove_prefix(1);
  if (plus && !text.empty() && text.front() == '-') return;
  double parsed = 0;
  const char* end = text.data() + text.size();
  auto [stop, error] = std::from_chars(text.data(), end, parsed);
  if (error == std::errc() && stop == end) out = static_cast<Float>(parsed);
}

inline void Convert(const Value& value, std::string& out) { out = value.value_or(std::string()); }

inline void Convert(const Value& value, std::vector<uint8_t>& out) {
  out.clear();
  if (value) out.assign(value->begin(), value->end());
}

}  // namespace query2_internal

// One column name and the member of Record that receives it.
template <class Record>
class Field {
 public:
  template <class Member>
  Field(std::string column, Member Record::*member)
      : column_(std::move(column)), set_([member](Record& record, const query2_internal::Value& value) {
          query2_internal::Convert(value, record.*member);
        }) {}

  const std::string& column() const { return column_; }
  void Set(Record& record, const query2_internal::Value& value) const { set_(record, value); }

 private:
  std::string column_;
  std::function<void(Record&, const query2_internal::Value&)> set_;
};

template <class Record>
using Fields = std::vector<Field<Record>>;

// Replaces `out` with one record per row, each member converted from its
// column's text (NULL gives false, 0, "" or no bytes). On failure `out` is
// left as it was; an empty result leaves it empty.
template <class Record>
Status Query2(Executor& db, std::string_view query, const Args& args, std::vector<Record>& out,
              const Fields<Record>& fields) {
  std::vector<Record> records;
  records.reserve(50);
  std::vector<const Field<Record>*> targets;  // by column position
  bool resolved = false;
  Status st = db.Query(query, args, [&](const std::vector<std::string>& columns, const RawRow& row) {
    if (!resolved) {
      // A later field of the same column name replaces an earlier one.
      targets.assign(columns.size(), nullptr);
      for (size_t i = 0; i < columns.size(); ++i) {
        for (const Field<Record>& field : fields) {
          if (field.column() == columns[i]) targets[i] = &field;
        }
      }
      resolved = true;
    }
    Record& record = records.emplace_back();
    for (size_t i = 0; i < columns.size(); ++i) {
      if (targets[i] != nullptr) targets[i]->Set(record, row.values[i]);
    }
    return true;
  });
  if (!st.ok()) return st;
  out = std::move(records);
  return {};
}

}  // namespace korvane::db
