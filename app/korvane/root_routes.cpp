#include "root_routes.h"

namespace korvane::app {

router::Handler MpVerify(std::string code) {
  return [code = std::move(code)](router::Context& c) { c.Text(200, code); };
}

}  // namespace korvane::app
