#pragma once
// The refusals of one class of requests (any answer but the route's
// success, a cut, none), by text, each with its time from the start of the
// load: those that come at once apart from those that come only after the
// service's longest wait for a seat.
#include <algorithm>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

namespace korvane::bench {

// Runs of digits as N: an agent's id in a refusal would make every
// refusal a text of its own.
inline std::string Numberless(const std::string& text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    const bool digit = text[i] >= '0' && text[i] <= '9';
    if (!digit) out += text[i];
    if (digit && (i == 0 || text[i - 1] < '0' || text[i - 1] > '9')) out += 'N';
  }
  return out;
}

class Refusals {
 public:
  static constexpr double kSplit = 5.0;  // seconds: the service's longest wait for a seat
  static constexpr size_t kTimesShown = 10;

  void Add(const std::string& text, double seconds) { at_[text].push_back(seconds); }
  int Count() const {
    return Where([](double) { return true; });
  }
  int Before() const {
    return Where([](double s) { return s < kSplit; });
  }
  int After() const {
    return Where([](double s) { return s >= kSplit; });
  }

  // A line a text: how many before and after the split, and when.
  void Print(const char* indent) const {
    for (const auto& [text, times] : at_) {
      std::vector<double> sorted = times;
      std::sort(sorted.begin(), sorted.end());
      std::string when;
      for (size_t i = 0; i < sorted.size(); ++i) {
        if (i >= kTimesShown && i + 1 < sorted.size()) continue;  // the first ones and the last
        char one[32];
        std::snprintf(one, sizeof one, "%s%.1f",
                      i == 0                                      ? ""
                      : i + 1 == sorted.size() && i > kTimesShown ? " ... "
                                                                  : " ",
                      sorted[i]);
        when += one;
      }
      const auto before = std::count_if(sorted.begin(), sorted.end(), [](double s) { return s < kSplit; });
      std::printf("%s%5zu refused (%ld before %.0f s, %ld after): %s; at s %s\n", indent, sorted.size(),
                  static_cast<long>(before), kSplit,
                  static_cast<long>(sorted.size()) - static_cast<long>(before), text.c_str(), when.c_str());
    }
  }

 private:
  template <class Keep>
  int Where(Keep keep) const {
    int n = 0;
    for (const auto& [text, times] : at_)
      n += static_cast<int>(std::count_if(times.begin(), times.end(), keep));
    return n;
  }

  std::map<std::string, std::vector<double>> at_;
};

}  // namespace korvane::bench
