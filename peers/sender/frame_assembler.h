#pragma once

// Puts decoded stripes back together into frames. A frame is complete when
// every stripe it should have arrived and decoded; for each complete frame
// it records the latency (arrival of the last stripe minus the capture time
// in the header), reads the visual code from the stripe that holds its row,
// and writes the picture of one chosen frame index as a PNG file.
//
//   FrameAssembler assembler({.pngFrame = 3, .pngFile = "f3.png"});
//   assembler.frameClosed(closed);     // the reader: which stripes the frame has
//   assembler.stripeDecoded(decoded);  // a decode worker: one stripe's result
//   auto counts = assembler.counts();  // after the workers have finished
//
// A frame is judged once both sides are in: its closing from the reader and
// a result for each of its stripes, whichever comes last.
//
// Threads: frameClosed runs on the sender's reader thread, stripeDecoded on
// the decode workers' threads; `mutex_` guards `pending_` and `counts_`.
// The PNG is written under the lock, once per run.

#include <cstdint>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "peers/sender/stripe_sequence.h"
#include "platform/media/pixel_buffer.h"

namespace pelio::peers {

struct DecodedStripe {
  uint32_t generation = 0;
  uint32_t frame = 0;
  uint8_t stripe = 0;
  bool assemble = true;             // false: counted only, not part of a frame
  std::string_view fault;           // empty when the stripe decoded
  bool heldCodeRow = false;         // the code was looked for in this stripe
  std::optional<uint32_t> code;     // what was read there
  int64_t top = -1;                 // first picture row of the stripe; -1 unknown
  plat::media::PixelBufferRef picture;  // kept only for the PNG frame
};

class FrameAssembler {
 public:
  struct Settings {
    std::optional<uint32_t> pngFrame;
    std::filesystem::path pngFile;
  };
  struct Counts {
    int64_t frames = 0;            // complete frames
    int64_t incompleteFrames = 0;  // a stripe missing or not decoded
    int64_t decodeErrors = 0;
    std::map<std::string, int64_t> decodeFaults;
    int64_t codes = 0;
    int64_t codeMismatches = 0;  // a code other than the header's counter
    std::optional<uint32_t> lastCode;
    std::vector<double> latenciesMs;
    bool pngWritten = false;
    std::string pngError;
  };

  explicit FrameAssembler(Settings settings) : settings_(std::move(settings)) {}

  void frameClosed(const ClosedFrame& frame);
  void stripeDecoded(DecodedStripe stripe);
  Counts counts() const;

 private:
  using Key = std::pair<uint32_t, uint32_t>;  // generation, frame
  struct Pending {
    std::optional<ClosedFrame> closed;
    std::map<uint8_t, DecodedStripe> stripes;
  };

  void judgeIfReady(Key key);                       // with mutex_ held
  void judge(const ClosedFrame& f, std::map<uint8_t, DecodedStripe>& stripes);  // with mutex_ held
  void writePng(const std::map<uint8_t, DecodedStripe>& stripes);               // with mutex_ held

  const Settings settings_;
  mutable std::mutex mutex_;
  std::map<Key, Pending> pending_;  // guarded by mutex_
  Counts counts_;                   // guarded by mutex_
};

}  // namespace pelio::peers
