#pragma once
// The envelopes the back-office routes answer with, byte for byte: a success
// without data and the refusals, whose "data" is null or "" as each route
// writes it. One definition for every test of the back office, whose files
// are compiled together.
#include <string>

namespace korvane::api::web {

inline constexpr char kOk[] = R"({"err":0,"data":null,"msg":"ok"})";
inline constexpr char kOkEmpty[] = R"({"err":0,"data":"","msg":"ok"})";

inline std::string RefusedNull(const std::string& msg) {
  return R"({"err":1,"data":null,"msg":")" + msg + "\"}";
}
inline std::string RefusedEmpty(const std::string& msg) {
  return R"({"err":1,"data":"","msg":")" + msg + "\"}";
}

}  // namespace korvane::api::web
