#pragma once
// The three MD5 signature rules of WeChat Pay's XML interface and the random
// texts of its requests. The rules differ on purpose; each is what one side
// of one exchange computes:
//   JSAPI (requests, pay parameters, notifications): sorted names, empty
//     values left out, "&key=K", upper-case hex.
//   H5 request: every name, empty values too, "k=v&" each, then "key=K",
//     lower-case hex.
//   H5 notification: empty values left out, "key=K" only when K is set,
//     lower-case hex, then upper-cased and compared with the received sign.
// No key and no text holding one ever reaches a log line, and no sign
// verifies under an empty key.
#include <map>
#include <string>
#include <string_view>

namespace korvane::pay {

using Params = std::map<std::string, std::string>;

std::string Sign(const Params& params, std::string_view key);
// The received sign against Sign, exactly and in constant time.
bool VerifySign(const Params& params, std::string_view received, std::string_view key);
std::string SignH5Request(const Params& params, std::string_view key);
std::string CalcSignH5(const Params& params, std::string_view key);
// The received sign against CalcSignH5 upper-cased, exactly and in constant time.
bool VerifySignH5(const Params& params, std::string_view received, std::string_view key);

// `l` decimal digits drawn from the cryptographic generator.
std::string RandNumStr(int l);
// The prefix followed by three random digits.
std::string GenNonceStr(std::string_view prefix);

}  // namespace korvane::pay
