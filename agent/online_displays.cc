#include "agent/online_displays.h"

#include <algorithm>

#include "platform/desktop/displays.h"

namespace pelio {

std::vector<uint32_t> onlineDisplays() {
  auto list = plat::desk::onlineDisplays(kMaxOnlineDisplays);
  size_t n = std::min<size_t>({list.count, list.ids.size(), kMaxOnlineDisplays});
  return std::vector<uint32_t>(list.ids.begin(), list.ids.begin() + static_cast<std::ptrdiff_t>(n));
}

}  // namespace pelio
