#pragma once
// The checks of WeChat Pay's payment notifications. Each decodes the body,
// picks the key of the merchant account of its kind that placed the order
// (by the order row's `mchid`), verifies the signature over every element
// the notification carried except `sign` whose value is not empty, and
// gives the result map the notification routes answer from. When no such
// account has a key, or the order row cannot be read, nothing verifies the
// notification: it is refused after an error line naming the order.
//   verified: "content_type", "order_id", "transaction_id", "amount",
//             "response_text" (success), and "state" "0" for JSAPI;
//   refused:  "content_type", "response_text" (failure), and "state" "1"
//             for JSAPI, with the reason as error;
//   not readable or not a notification: an empty map and the reason.
#include <string>
#include <string_view>

#include "pay/sign.h"
#include "utils/status.h"

namespace korvane::pay {

inline constexpr char kSuccessAnswer[] = "<xml><return_code>SUCCESS</return_code><return_msg>OK</return_msg></xml>";
inline constexpr char kFailureAnswer[] = "<xml><return_code>FAIL</return_code><return_msg>FAIL</return_msg></xml>";
inline constexpr char kXmlContentType[] = "application/xml; charset=utf-8";
// Notifications are small; anything larger is refused unread.
inline constexpr std::size_t kMaxNotificationBytes = 64 * 1024;

// `body_error` is why the body could not be read ("" when it was).
Result<Params> Verify(std::string_view body, std::string_view body_error);
Result<Params> VerifyH5(std::string_view body, std::string_view body_error);

}  // namespace korvane::pay
