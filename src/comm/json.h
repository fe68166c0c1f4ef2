#pragma once
// Building and rendering reply values.
//
//   comm::Json data = comm::Json::object();
//   data["total"] = total;
//   data["datas"] = comm::ToJson(rows);   // [] when there are no rows
#include <nlohmann/json.hpp>
#include <string>

#include "comm/json_fwd.h"
#include "db/database.h"
#include "utils/status.h"

namespace korvane::comm {

// The reply text: compact, no trailing newline, "<" ">" "&" written as
// \u003c \u003e \u0026 and U+2028/U+2029 as \u2028/\u2029 (so a reply can
// sit inside HTML or a script), invalid UTF-8 replaced by U+FFFD.
std::string Render(const Json& value);

// A row as an object in ascending key order; an empty row is {}.
Json ToJson(const db::OneRow& row);
// Rows as a list; no rows is [].
Json ToJson(const db::Results& rows);
// A failed query has no value: null.
Json ToJson(const Result<db::OneRow>& row);
Json ToJson(const Result<db::Results>& rows);

}  // namespace korvane::comm
