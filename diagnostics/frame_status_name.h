#pragma once

// The names the diagnostic reports give capture frame statuses: "complete",
// "idle", "blank", "suspended", "started", "stopped" for the values 0 to 5.
// Any other value is `otherPrefix` followed by the value in decimal; the
// soak test and the cursor command each have their own prefix ("status",
// "s"), which their readers already know.
//
//   frameStatusName(1, "s")    // "idle"
//   frameStatusName(-1, "s")   // "s-1"

#include <cstdint>
#include <string>
#include <string_view>

namespace pelio {

std::string frameStatusName(int64_t status, std::string_view otherPrefix);

}  // namespace pelio
