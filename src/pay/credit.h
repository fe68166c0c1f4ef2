#pragma once
// Crediting a paid order: one transaction that locks the order, then its
// agent (always in that order), tests the order's status again, raises the
// agent's stock relatively, marks the order paid and writes the ledger row.
// Payment notifications and customer service's completion share it; they
// differ in the order's `endtime`, the transaction number and the remark.
#include <cstdint>
#include <string>

#include "db/database.h"

namespace korvane::pay {

inline constexpr char kRoomCard[] = "258";
inline constexpr char kDiamonds[] = "17";

enum class Credited {
  kDone,           // this call credited the order
  kAlreadyDone,    // the order was already paid with this transaction number
  kFailed,         // nothing changed; the reason is logged
};

enum class CreditBy { kNotification, kCustomerService };

// Credits the order of row id `order_row_id` with `transaction_id`.
Credited CreditOrder(db::Database& db, int64_t order_row_id, const std::string& transaction_id, CreditBy by);

// `recharge` of a verified notification: true when the order is credited
// now or was credited before with the same transaction number (so WeChat
// stops notifying); the first failing test is logged and gives false.
bool Recharge(const std::string& order_no, const std::string& amount, const std::string& transaction_id);

// Local "YYYY-MM-DD HH:MM:SS" of the service clock (the token clock, which
// tests replace).
std::string NowText();

}  // namespace korvane::pay
