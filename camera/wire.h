#pragma once

// The bytes on the camera extension's connection to the host, both ways:
// a 4-byte big-endian length (1 + the body's length), a type byte, the body.
// JSON bodies are compact with sorted keys and "\/" for a solidus.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "platform/core/value.h"

namespace pelio::camera {

namespace Wire {

constexpr uint16_t port = 48920;
constexpr uint32_t maxMessage = 16'777'216;  // largest length field accepted
constexpr int protoVersion = 1;
constexpr size_t frameHeader = 16;
constexpr uint8_t codecMJPEG = 1;
constexpr uint8_t codecH264 = 2;

// Message types.
constexpr uint8_t hello = 1;        // to the host: JSON
constexpr uint8_t state = 2;        // to the host: JSON
constexpr uint8_t snapshot = 3;     // to the host: one JPEG file, or empty
constexpr uint8_t stats = 4;        // to the host: JSON
constexpr uint8_t keyframeReq = 5;  // to the host: JSON {"reason"}
constexpr uint8_t frame = 16;       // from the host: FrameHeader + picture
constexpr uint8_t snapshotReq = 18;
constexpr uint8_t statsReq = 19;
constexpr uint8_t end = 20;

// The framed message: length, type, body.
plat::Bytes message(uint8_t type, std::span<const uint8_t> body);

// The dictionary as compact sorted JSON, framed; "{}" when it cannot be
// serialised.
plat::Bytes json(uint8_t type, const plat::Dict& body);

// The length field of a received 5-byte message head; a length of 0 or above
// maxMessage is not a message.
uint32_t lengthOf(std::span<const uint8_t, 5> head);
constexpr bool validLength(uint32_t length) { return length >= 1 && length <= maxMessage; }

}  // namespace Wire

// The header at the start of a frame message's body.
struct FrameHeader {
  uint8_t codec = 0;
  bool keyframe = false;
  int width = 0;
  int height = 0;
  uint64_t captureMicros = 0;

  // nullopt when the body is shorter than Wire::frameHeader.
  static std::optional<FrameHeader> parse(std::span<const uint8_t> body);
  // The 16 header bytes (the host's side of the format; used by tests).
  plat::Bytes encode() const;
};

}  // namespace pelio::camera
