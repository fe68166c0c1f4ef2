#pragma once
// Paging and sorting of list routes: the form fields "p", "limit",
// "order_key" and "order_value".
#include <cstdint>
#include <initializer_list>
#include <string_view>

namespace korvane::tools {

struct Page {
  int64_t p = 1;
  int64_t limit = 10;
  int64_t offset = 0;  // rows skipped: limit * (p - 1)
};

// p below 1 is 1; a limit below 1 is default_limit; limit is capped at 1000.
Page Paging(int64_t p, int64_t limit, int64_t default_limit = 10);

// The entry of `allowed` equal to the requested key, else the fallback; the
// result is one of the caller's own texts, never the request's.
std::string_view OrderKey(std::string_view requested, std::initializer_list<std::string_view> allowed,
                          std::string_view fallback);
// "ASC" or "DESC" for "asc" or "desc" in any letter case, else the fallback.
std::string_view OrderDirection(std::string_view requested, std::string_view fallback = "DESC");

}  // namespace korvane::tools
