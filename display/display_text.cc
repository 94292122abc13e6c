#include "display/display_text.h"

#include "agent/number_text.h"

namespace pelio {

std::string rectText(const plat::Rect& r) {
  return "(" + numberText(r.origin.x) + ", " + numberText(r.origin.y) + ", " + numberText(r.size.width) + ", " +
         numberText(r.size.height) + ")";
}

}  // namespace pelio
