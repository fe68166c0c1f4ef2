#pragma once
// Text of a floating-point column value, shared by the MariaDB and ClickHouse
// handles so that both stores render numbers alike.
#include <string>

namespace korvane::db {

// The shortest decimal text that reads back to the same value at the value's
// own precision (float when is_float32). Exponent form, with at least two
// exponent digits, when the magnitude is 1e6 or more or below 1e-4
// ("1e+06", "1.234567e+06", "1e-05"); plain otherwise ("123456", "0.0001").
// NaN and infinities read "NaN", "+Inf", "-Inf".
std::string FormatFloat(double v, bool is_float32);

}  // namespace korvane::db
