#pragma once

// The flag bits of a stripe message's header: what the sender needs to know
// about the encoded stripe without parsing it.

#include <cstdint>

namespace pelio {

inline constexpr uint8_t kFlagKey = 0x01;      // the stripe is a sync sample (key frame)
inline constexpr uint8_t kFlagRefresh = 0x02;  // its options forced a long-term-reference refresh
inline constexpr uint8_t kFlagRepeat = 0x04;   // it re-encodes an earlier picture
inline constexpr uint8_t kFlagHEVC = 0x08;     // the payload is HEVC (clear: H.264)
inline constexpr uint8_t kFlagSharp = 0x10;    // it belongs to a sharpening burst

}  // namespace pelio
