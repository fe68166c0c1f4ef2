#pragma once
// The daily report of yesterday's abnormal room-card deductions: rooms
// whose pre-authorised cards were given back although the room was not
// dissolved and its game was played, summed per game.
#include "crontab/frame.h"
#include "utils/status.h"

namespace korvane::crontab {

// Mailed as "<yesterday>扣卡异常游戏.csv". A day without such rooms ends
// with a warning line and no mail.
Status Losecard(const Env& env);

}  // namespace korvane::crontab
