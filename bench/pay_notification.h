#pragma once
// A paid WeChat Pay notification of one room-card order, signed as WeChat
// Pay signs it for the benchmarks' merchant account (wechat_pay: app_id
// wx-bench, mchid m-bench, apikey bench-key). The order is a pending one of
// 30000 fen in pay_log under that merchant id.
#include <string>

#include "pay/sign.h"

namespace korvane::bench {

inline constexpr char kPaySuccess[] = "<return_code>SUCCESS</return_code>";

inline std::string PaidNotification(const std::string& order_no, const std::string& transaction_id) {
  pay::Params fields{{"return_code", "SUCCESS"}, {"result_code", "SUCCESS"},
                     {"appid", "wx-bench"},      {"mch_id", "m-bench"},
                     {"nonce_str", "n"},         {"total_fee", "30000"},
                     {"out_trade_no", order_no}, {"transaction_id", transaction_id}};
  fields["sign"] = pay::Sign(fields, "bench-key");
  std::string xml = "<xml>";
  for (const auto& [k, v] : fields) xml += "<" + k + "><![CDATA[" + v + "]]></" + k + ">";
  return xml + "</xml>";
}

}  // namespace korvane::bench
