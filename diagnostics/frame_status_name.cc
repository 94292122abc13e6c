/*
 * Looks the status up by its position in a fixed table, so reordering the names would change what
 * each value reports.
 */
#include "diagnostics/frame_status_name.h"

#include <iterator>

namespace pelio {

std::string frameStatusName(int64_t status, std::string_view otherPrefix) {
  static constexpr const char* kNames[] = {"complete", "idle", "blank", "suspended", "started", "stopped"};
  if (status >= 0 && status < static_cast<int64_t>(std::size(kNames))) return kNames[status];
  return std::string(otherPrefix) + std::to_string(status);
}

}  // namespace pelio
