// Paging and sorting.
#include "tools/paging.h"

#include <algorithm>
#include <cctype>
#include <limits>

namespace korvane::tools {

Page Paging(int64_t p, int64_t limit, int64_t default_limit) {
  constexpr int64_t kMaxLimit = 1000;
  Page page;
  page.p = std::max<int64_t>(p, 1);
  // The cap also holds for default_limit. A limit of 0 with the default 10 gives 10, and 5000
  // gives 1000.
  page.limit = std::min(limit < 1 ? default_limit : limit, kMaxLimit);
  // A page number too large for the offset reads past every row anyway.
  if (__builtin_mul_overflow(page.p - 1, page.limit, &page.offset)) {
    // On overflow the builtin has stored a wrapped product, possibly negative, so it must be
    // replaced.
    page.offset = std::numeric_limits<int64_t>::max();
  }
  return page;
}

std::string_view OrderKey(std::string_view requested, std::initializer_list<std::string_view> allowed,
                          std::string_view fallback) {
  auto found = std::find(allowed.begin(), allowed.end(), requested);
  // Only the view is copied, so the text behind `allowed` must outlive the result, as string
  // literals do.
  return found == allowed.end() ? fallback : *found;
}

std::string_view OrderDirection(std::string_view requested, std::string_view fallback) {
  // Only the request's letter is lowered, so the words compared against must be lower case.
  auto same = [](char a, char b) { return std::tolower(static_cast<unsigned char>(a)) == b; };
  auto is = [&](std::string_view word) {
    return requested.size() == word.size() &&
           std::equal(requested.begin(), requested.end(), word.begin(), same);
  };
  if (is("asc")) return "ASC";
  if (is("desc")) return "DESC";
  return fallback;
}

}  // namespace korvane::tools
