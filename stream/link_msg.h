#pragma once

// The message types of the stream link, one byte after the 4-byte length of
// every message. Types below 0x80 go from the agent to the sender, 0x81 and
// above from the sender to the agent; the cursor image (5) is the cursor
// watch's own constant.
//
//   link->send(LinkMsg::config, jsonBytes);

#include <cstdint>

namespace pelio {

namespace LinkMsg {
inline constexpr uint8_t au = 1;
inline constexpr uint8_t phase = 2;
inline constexpr uint8_t config = 3;
inline constexpr uint8_t end = 4;
inline constexpr uint8_t stillMotion = 6;
inline constexpr uint8_t stillFrame = 7;

inline constexpr uint8_t ack = 0x81;
inline constexpr uint8_t refresh = 0x82;
inline constexpr uint8_t keyframe = 0x83;
inline constexpr uint8_t bitrate = 0x84;
inline constexpr uint8_t stillPull = 0x85;
inline constexpr uint8_t stillResult = 0x86;
inline constexpr uint8_t stillArm = 0x87;
inline constexpr uint8_t resize = 0x88;
}  // namespace LinkMsg

}  // namespace pelio
