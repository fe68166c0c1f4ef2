#pragma once
// The morning data bulletins made from the statistics console: the bulletin
// (base figures, club play, H5 club play and two games' orders, with the
// fishing game's landing-page counts of yesterday in the text) and the
// per-game bulletin.
#include <string_view>

#include "crontab/frame.h"
#include "utils/status.h"

namespace korvane::crontab {

// `day` is the report day (year-month-day), empty for yesterday. When the
// console cannot be asked or its answer not read, nothing is mailed and the
// guard is kept until it expires.
Status DataBulletin(const Env& env, std::string_view day);
Status DataBulletinGame(const Env& env, std::string_view day);

}  // namespace korvane::crontab
