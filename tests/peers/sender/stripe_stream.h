#pragma once

// The agent's side of a stripe stream, made the way the agent makes it but
// written here by hand: test pictures with moving content and the big
// visual code at scale 1, cut into stripes, each stripe encoded by its own
// x264/x265 compression session, turned into Annex B (parameter sets first
// on key frames), and framed with 56-byte headers whose bytes this file
// writes itself, so the peer's parser is checked rather than reused.

#include <cstdint>
#include <set>
#include <span>
#include <string>
#include <vector>

#include "platform/core/value.h"
#include "peers/sender/stripe_header.h"
#include "platform/media/pixel_buffer.h"

namespace pelio::peers::test {

struct Rows {
  int y = 0;
  int h = 0;
};

// The 32-bit word of the big code for frame n: low 24 bits n, high byte
// chosen so the XOR of the four bytes is 0xA5.
uint32_t codeWord(uint32_t n);

// Frame n: a grey gradient sliding 4 px a frame, a bright 32 x 32 block
// moving through the lower half, and the code word drawn at scale 1 (cells
// of 16 x 16 px centred on row 52 and x = 28 + 24 i).
plat::media::PixelBufferRef testPicture(int width, int height, uint32_t n);

struct EncodedStripe {
  uint8_t stripe = 0;
  uint32_t frame = 0;
  bool key = false;
  int64_t token = -1;
  plat::Bytes annexB;
};

// frames x stripes encoded stripes, frame by frame. forceKey: frames that
// must be key frames (the first always is).
std::vector<std::vector<EncodedStripe>> encodeStream(uint32_t codec, int width, const std::vector<Rows>& rows,
                                                     int frames, const std::set<int>& forceKey = {});

struct StripeMessage {
  StripeHeader header;  // written by stripeBytes with its own writer, not the peer's
  plat::Bytes annexB;
};

// The stripes in sending order with the headers the agent would write:
// sequence numbers per stripe from 0, the frame index, the code as the
// counter, key and HEVC flags, and times a few ms before now (capture 5 ms
// before, submission 4 ms, encoding 3 ms).
std::vector<StripeMessage> agentMessages(const std::vector<std::vector<EncodedStripe>>& stream, bool hevc);

// Framing: N (little-endian, type + body), type, body.
plat::Bytes framed(uint8_t type, std::span<const uint8_t> body);
plat::Bytes stripeBytes(const StripeMessage& m);
plat::Bytes configBytes(const std::string& json);
plat::Bytes phaseBytes(uint8_t phase);
plat::Bytes le(uint64_t value, int bytes);
// The configuration of a width x height picture in these stripes at scale 1.
std::string configJSON(const std::string& codec, int width, int height, const std::vector<Rows>& rows);

}  // namespace pelio::peers::test
