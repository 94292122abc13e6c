#pragma once

// The message types of the stream link and the sender's requests to the
// agent, each built as one whole framed message ready to write.
//
//   plat::Bytes m = keyframeRequest(1);      // N = 2, type 0x83, stripe 1
//   send(fd, m.data(), m.size(), MSG_NOSIGNAL);
//
// Threads: pure functions.

#include <cstdint>

#include "platform/core/value.h"

namespace pelio::peers {

// Agent to sender.
constexpr uint8_t kMsgStripe = 1;
constexpr uint8_t kMsgPhase = 2;
constexpr uint8_t kMsgConfig = 3;
constexpr uint8_t kMsgEnd = 4;
constexpr uint8_t kMsgCursor = 5;
constexpr uint8_t kMsgStillMotion = 6;
constexpr uint8_t kMsgStillFrame = 7;

// Sender to agent.
constexpr uint8_t kMsgAck = 0x81;
constexpr uint8_t kMsgRefresh = 0x82;
constexpr uint8_t kMsgKeyframe = 0x83;
constexpr uint8_t kMsgBitrate = 0x84;
constexpr uint8_t kMsgStillPull = 0x85;
constexpr uint8_t kMsgStillResult = 0x86;
constexpr uint8_t kMsgStillArm = 0x87;
constexpr uint8_t kMsgResize = 0x88;

// The largest N the agent accepts from the sender.
constexpr uint32_t kMaxRequestLength = 65'535;

plat::Bytes ackRequest(uint8_t stripe, int64_t token);
plat::Bytes refreshRequest(uint8_t stripe);
plat::Bytes keyframeRequest(uint8_t stripe);
plat::Bytes bitrateRequest(uint64_t bitsPerSecond);
plat::Bytes stillPullRequest(uint32_t revision);
plat::Bytes stillArmRequest(uint32_t revision);
plat::Bytes stillResultRequest(uint32_t revision, bool ok);
// {"height":h,"hz":hz,"scale":scale,"width":w}, compact with sorted keys.
plat::Bytes resizeRequest(int64_t width, int64_t height, double scale, double hz);
// Only the 4 length bytes of a message the agent must refuse (0, or above
// 65,535); nothing follows them.
plat::Bytes malformedLength(uint32_t length);

}  // namespace pelio::peers
