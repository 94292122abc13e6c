/*
 * Packs and unpacks the big-endian bytes exchanged with the host. json() serialises a dictionary
 * and hands the text to message(), which puts length and type in front; lengthOf() reads that
 * length back. FrameHeader::parse() and encode() mirror each other over the fixed header of a
 * frame body.
 */
#include "camera/wire.h"

#include "platform/json/json_writer.h"

namespace pelio::camera {
namespace Wire {

plat::Bytes message(uint8_t type, std::span<const uint8_t> body) {
  // The type byte counts too, so a 3-byte body gives length 4 and 8 bytes in all.
  uint32_t length = static_cast<uint32_t>(body.size() + 1);
  plat::Bytes out;
  out.reserve(body.size() + 5);
  out.push_back(static_cast<uint8_t>(length >> 24));
  out.push_back(static_cast<uint8_t>(length >> 16));
  out.push_back(static_cast<uint8_t>(length >> 8));
  out.push_back(static_cast<uint8_t>(length));
  out.push_back(type);
  out.insert(out.end(), body.begin(), body.end());
  return out;
}

plat::Bytes json(uint8_t type, const plat::Dict& body) {
  std::string text = plat::json::write(plat::Value(body)).value_or("{}");
  return message(type, std::span(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
}

uint32_t lengthOf(std::span<const uint8_t, 5> head) {
  // Widened first, since a byte of 128 or more shifted by 24 as int would reach the sign bit.
  return (uint32_t(head[0]) << 24) | (uint32_t(head[1]) << 16) | (uint32_t(head[2]) << 8) |
         uint32_t(head[3]);
}

}  // namespace Wire

std::optional<FrameHeader> FrameHeader::parse(std::span<const uint8_t> body) {
  if (body.size() < Wire::frameHeader) return std::nullopt;
  FrameHeader h;
  h.codec = body[0];
  h.keyframe = (body[1] & 1) != 0;
  h.width = (int(body[2]) << 8) | int(body[3]);
  h.height = (int(body[4]) << 8) | int(body[5]);
  // Bytes 6 and 7 are skipped here and left zero by encode().
  for (size_t i = 8; i < 16; ++i) h.captureMicros = (h.captureMicros << 8) | body[i];
  return h;
}

plat::Bytes FrameHeader::encode() const {
  plat::Bytes out(Wire::frameHeader, 0);
  out[0] = codec;
  out[1] = keyframe ? 1 : 0;
  out[2] = static_cast<uint8_t>(width >> 8);
  out[3] = static_cast<uint8_t>(width);
  out[4] = static_cast<uint8_t>(height >> 8);
  out[5] = static_cast<uint8_t>(height);
  for (int i = 0; i < 8; ++i) out[8 + i] = static_cast<uint8_t>(captureMicros >> (56 - 8 * i));
  return out;
}

}  // namespace pelio::camera
