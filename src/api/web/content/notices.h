#pragma once
// Notices and prize-draw activities of the agent shop (table `notice`: type
// 0 a notice, type 1 an activity), kept by staff of all rights. Fields are
// single form fields; absent ones read as "".
#include "router/context.h"

namespace korvane::api::web {

// POST /api/web/noticelist: title, min_date, max_date, enable, p, limit.
// {"total", "datas"} of id, title, create_time, top, rank, enable,
// enable_time, `id` descending; no match: err 1 "数据为空".
void NoticeList(router::Context& c);
// POST /api/web/noticeedit: id. The ten columns the save writes; {} when
// no row has that id.
void NoticeEdit(router::Context& c);
// POST /api/web/noticesave: the ten columns, and id to update that row.
void NoticeSave(router::Context& c);
// POST /api/web/noticetop: id, top.
void NoticeTop(router::Context& c);
// POST /api/web/noticeenable: id, enable.
void NoticeEnable(router::Context& c);
// POST /api/web/noticerank: id, rank (the row is not looked up).
void NoticeRank(router::Context& c);
// POST /api/web/activeconfig: id and title of every activity, id descending.
void ActiveConfig(router::Context& c);

}  // namespace korvane::api::web
