#pragma once
// Files uploaded by staff (pictures of slides, prizes and notices, packages)
// put to the object store; each answered with the address it is read at.
#include <cstddef>

#include "router/context.h"
#include "router/engine.h"

namespace korvane::api::web {

// The body limit of the upload routes: files of up to kUploadBodyBytes
// each, with room for the multipart framing, so that a file just over the
// bound is answered "上传失败" rather than cut off by the engine.
inline constexpr size_t kUploadRouteBodyBytes = router::kUploadBodyBytes + (size_t{64} << 10);

// POST /api/web/uploadfile (behind AdminLogger, any staff): the first file
// of the multipart field `file`; data its address.
void UploadFile(router::Context& c);

// POST /api/web/uploadfiles (behind AdminLogger, any staff): every file of
// the field `file`, in order; data their addresses, null when there is
// none. A failing file ends the request; the files before it stay stored.
void UploadFiles(router::Context& c);

}  // namespace korvane::api::web
