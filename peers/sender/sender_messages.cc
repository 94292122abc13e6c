/*
 * Builds the sender's requests as bytes ready to write. Each one lays out its body, numbers in
 * little-endian order, and passes it to encodeFrame, which adds the length and type.
 * malformedLength alone goes round that step.
 */
#include "peers/sender/sender_messages.h"

#include <string>

#include "peers/sender/frame_reader.h"
#include "peers/sender/little_endian.h"
#include "platform/json/json_writer.h"

namespace pelio::peers {

// The body is 9 bytes, the stripe and then the 8-byte token, so the length field holds 10.
plat::Bytes ackRequest(uint8_t stripe, int64_t token) {
  plat::Bytes body{stripe};
  putLE<int64_t>(body, token);
  return encodeFrame(kMsgAck, body);
}

plat::Bytes refreshRequest(uint8_t stripe) { return encodeFrame(kMsgRefresh, plat::Bytes{stripe}); }

plat::Bytes keyframeRequest(uint8_t stripe) { return encodeFrame(kMsgKeyframe, plat::Bytes{stripe}); }

plat::Bytes bitrateRequest(uint64_t bitsPerSecond) {
  plat::Bytes body;
  putLE<uint64_t>(body, bitsPerSecond);
  return encodeFrame(kMsgBitrate, body);
}

plat::Bytes stillPullRequest(uint32_t revision) {
  plat::Bytes body;
  putLE<uint32_t>(body, revision);
  return encodeFrame(kMsgStillPull, body);
}

plat::Bytes stillArmRequest(uint32_t revision) {
  plat::Bytes body;
  putLE<uint32_t>(body, revision);
  return encodeFrame(kMsgStillArm, body);
}

// The body is the 4-byte revision and one byte, 1 for success or 0 for failure.
plat::Bytes stillResultRequest(uint32_t revision, bool ok) {
  plat::Bytes body;
  putLE<uint32_t>(body, revision);
  body.push_back(ok ? 1 : 0);
  return encodeFrame(kMsgStillResult, body);
}

plat::Bytes resizeRequest(int64_t width, int64_t height, double scale, double hz) {
  plat::Dict d;
  d["width"] = plat::Value(width);
  d["height"] = plat::Value(height);
  d["scale"] = plat::Value(scale);
  d["hz"] = plat::Value(hz);
  // The cue parser admits finite numbers only, which always serialise.
  std::string text = plat::json::write(plat::Value(std::move(d))).value_or("{}");
  return encodeFrame(kMsgResize, plat::Bytes(text.begin(), text.end()));
}

// encodeFrame would write a length that matches its body, so the bare number is written here:
// 65,536 becomes the bytes 0, 0, 1, 0.
plat::Bytes malformedLength(uint32_t length) {
  plat::Bytes out;
  putLE<uint32_t>(out, length);
  return out;
}

}  // namespace pelio::peers
