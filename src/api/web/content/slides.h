#pragma once
// The slide pictures of the shop's pages, kept by staff of all rights.
#include "router/context.h"

namespace korvane::api::web {

// POST /api/web/slide (behind AdminLogger, staff type 9999): every slide
// as {"id", "url"}; data null when the list cannot be read.
void Slide(router::Context& c);

// POST /api/web/editslide (behind AdminLogger, staff type 9999); fields
// `id`, `url`. Without `id` a new slide, else the slide's new address
// ("图片不存在" when there is no such slide).
void EditSlide(router::Context& c);

// POST /api/web/deleteslide (behind AdminLogger, staff type 9999); field
// `id`. "ok" also when there was no such slide.
void DeleteSlide(router::Context& c);

}  // namespace korvane::api::web
