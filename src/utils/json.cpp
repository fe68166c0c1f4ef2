// JSON decoding with and without an error result.
#include <unistd.h>

#include <ctime>

#include "utils/utils.h"

namespace korvane::utils {

Result<nlohmann::json> JsonDecodeWithError(std::string_view text) {
  try {
    return {nlohmann::json::parse(text), {}};
  } catch (const nlohmann::json::exception& e) {
    return Result<nlohmann::json>::Fail(e.what());
  }
}

nlohmann::json JsonDecode(std::string_view text) {
  auto [value, status] = JsonDecodeWithError(text);
  if (!status.ok()) detail::ReportJsonDecodeError(text, status.message());
  return value;
}

namespace detail {

void ReportJsonDecodeError(std::string_view text, std::string_view error) {
  std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y/%m/%d %H:%M:%S ", &local);
  std::string line =
      std::string(stamp) + "Json Decode[" + std::string(text) + "] Error:" + std::string(error);
  line += '\n';
  // One write, so that lines of concurrent callers do not interleave.
  [[maybe_unused]] ssize_t written = ::write(STDERR_FILENO, line.data(), line.size());
}

}  // namespace detail
}  // namespace korvane::utils
