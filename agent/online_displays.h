#pragma once

#include <cstdint>
#include <vector>

namespace pelio {

// The ids of the on-line displays in the window server's order, at most 32;
// empty when the query fails.
std::vector<uint32_t> onlineDisplays();

inline constexpr uint32_t kMaxOnlineDisplays = 32;

}  // namespace pelio
