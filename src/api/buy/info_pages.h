#pragma once
// The shop's open information pages: introduction, slides, notices, the game
// share list of the brand's mobile site.
#include "router/context.h"

namespace korvane::api::buy {

void Introduce(router::Context& c);   // POST /api/buy/introduce
void LearnMore(router::Context& c);   // POST /api/buy/learnmore: an empty 200
void GetSlide(router::Context& c);    // POST /api/buy/getslide
void NoticeList(router::Context& c);  // POST /api/buy/noticelist
void NoticeInfo(router::Context& c);  // POST /api/buy/noticeinfo
void GameShare(router::Context& c);   // POST /api/buy/gameshare

}  // namespace korvane::api::buy
