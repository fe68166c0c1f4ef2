#pragma once
// The club CSV downloads. Parameters come from the query string whatever the
// method; a staff token with a region list gets only the clubs of its codes.
// Clubs are read in chunks of kExportChunk in the file's order, each chunk's
// figures come from one set query per figure over its ids, and its lines
// are written before the next chunk is read.
#include <string>
#include <string_view>

#include "router/context.h"

namespace korvane::api::web {

inline constexpr int kExportChunk = 1000;

// ANY /api/web/exportfriendslist: the club list's filters, 亲友圈列表.csv.
void ExportFriendsList(router::Context& c);
// GET /api/web/exportfriendsdate: min_create_at, max_create_at; clubs and
// arenas alike, 亲友圈列表.csv.
void ExportFriendsDate(router::Context& c);
// ANY /api/web/exportfriendslisttest: region; the arenas with their recent
// card use and distributors, 亲友圈信息.csv.
void ExportFriendsListTest(router::Context& c);

// ANY /api/web/ExportClubConsumptionCard: region; the clubs with card use on
// a fixed day, 有耗卡的亲友圈.csv; no `export` test, and no club gives the
// header alone.
void ExportClubConsumptionCard(router::Context& c);

// ANY /api/web/h5Login: the statistics console's H5 registrations and
// actives of a fixed range, h5注册活跃统计.csv; no `export` test, and no
// rows give the header alone.
void H5Login(router::Context& c);

// The name as the exports show it: its trailing run of U+4E00 to U+9FA5,
// ASCII letters, digits and "_"; `fallback` when there is none. An invalid
// UTF-8 byte ends the run.
std::string CleanClubName(std::string_view name, std::string_view fallback = "未知");

}  // namespace korvane::api::web
