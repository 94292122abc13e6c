#pragma once

// The order of stripe messages: per stripe, sequence numbers from 0 without
// gaps and rising frame indices; across stripes, frame indices that never go
// back, one message per stripe and frame, and stripes of one frame that agree
// on what the frame is (its times, its visual code, its repeat and sharpening
// bits). It also groups the messages into frames and says when a frame is
// closed: all its configured stripes are in, or a later frame began, or the
// stream restarted or ended.
//
//   StripeSequence seq;
//   seq.restart(2, /*hevc=*/false);              // a configuration of 2 stripes
//   auto step = seq.add(header, arrivalNs);
//   for (auto fault : step.faults) count(fault);
//   for (const ClosedFrame& f : step.closed) assemble(f);
//
// Without a configuration each stripe index is taken as it comes, and a frame
// expects as many stripes as the highest index seen so far plus one.
//
// Threads: used by one thread (the sender's reader).

#include <array>
#include <bitset>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "peers/sender/link_config.h"
#include "peers/sender/stripe_header.h"

namespace pelio::peers {

inline constexpr std::string_view kFaultSeq = "seq";
inline constexpr std::string_view kFaultDuplicateStripe = "duplicateStripe";
inline constexpr std::string_view kFaultFrameOrder = "frameOrder";
inline constexpr std::string_view kFaultStripeIndex = "stripeIndex";
inline constexpr std::string_view kFaultFrameMismatch = "frameMismatch";
inline constexpr std::string_view kFaultCodec = "codec";

struct ClosedFrame {
  uint32_t generation = 0;
  uint32_t frame = 0;
  std::bitset<kMaxStripes> stripes;  // the stripes that count in this frame
  size_t expected = 0;               // stripes a complete frame has
  uint64_t lastArrivalNs = 0;
  uint64_t captureNs = 0;
  int32_t counter = -1;
};

class StripeSequence {
 public:
  struct Step {
    std::vector<std::string_view> faults;
    // Whether the message counts in a frame: not when it names a stripe
    // beyond the configuration, repeats a stripe or comes out of order.
    bool assemble = false;
    std::vector<ClosedFrame> closed;  // oldest first
  };

  // A new generation: numbering starts again. `stripes` and `hevc` come
  // from the configuration when it names them. Gives the frame left open.
  std::optional<ClosedFrame> restart(std::optional<size_t> stripes, std::optional<bool> hevc);
  Step add(const StripeHeader& header, uint64_t arrivalNs);
  // Closes the open frame at the end of the stream.
  std::optional<ClosedFrame> finish();

  uint32_t generation() const { return generation_; }

 private:
  struct PerStripe {
    bool seen = false;
    uint32_t nextSeq = 0;
    uint32_t lastFrame = 0;
  };
  struct Open {
    ClosedFrame frame;
    uint64_t submitNs = 0;
    uint64_t commitNs = 0;
    uint8_t frameFlags = 0;
  };

  ClosedFrame closeOpen();

  uint32_t generation_ = 0;
  std::optional<size_t> configured_;
  std::optional<bool> hevc_;
  std::array<PerStripe, kMaxStripes> perStripe_{};
  std::optional<uint32_t> maxFrame_;
  size_t stripesSeen_ = 0;  // highest index seen + 1
  std::optional<Open> open_;
};

}  // namespace pelio::peers
