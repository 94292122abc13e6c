#pragma once

// What the end-to-end stream tests share: a private desktop display whose
// content moves at every refresh, and a fixture that streams that display through stripe encoders and a
// pipeline over a real socket to the sender program (SenderProcess,
// tests/support/sender_process.h), then reads the sender's summary.
//
//   Setup s{.width = 640, .height = 400, .codec = "hevc", .fake = false};
//   s.cues = {cue("key:1")};        // the sender asks for a key frame on stripe 1
//   begin(s);                       // display, sender, link, encoders, pipeline
//   ASSERT_EQ(start(), "");         // the pipeline's bounded start
//   ASSERT_TRUE(waitDelivered(30));
//   plat::Value summary = end();    // everything stopped in order; the sender's JSON
//
// Threads: the fixture runs on the test's thread. The display's mover runs
// on its display link's thread; the link's onClose (counted in an atomic)
// runs on the link's write queue or its reader thread.
//
// Under TSan (PELIO_E2E_TSAN) capture and the real codecs run several times
// slower: slowBuild() tells the real-codec cases to wait for fewer frames.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "peers/drawer/moving_display.h"
#include "platform/core/value.h"
#include "platform/desktop/desktop.h"
#include "platform/desktop/window.h"
#include "stream/stream_link.h"
#include "stream/stream_pipeline.h"
#include "stream/stripe_encoders.h"
#include "stream/stripe_spec.h"
#include "tests/stream/pipeline/pipeline_test_support.h"
#include "tests/support/sender_process.h"

namespace pelio::test {

// Whether this build is one whose tests wait for fewer frames (TSan).
bool slowBuild();

// When the sender's cues begin, in seconds after it accepted the link: late
// enough that capture runs by then (a start takes a fraction of a second
// here, twice as long is allowed in a slow build).
double cueStart();
// The cue "what@t" with t = cueStart() + after.
std::string cue(const std::string& what, double after = 0);

// Draws a texture into the window's surface (fine detail in luma and
// chroma, so a real encoder has work in every macroblock) and commits it.
void paintTexture(plat::desk::WindowNumber window);

class StreamE2ETest : public ::testing::Test {
 protected:
  struct Setup {
    int64_t width = 256;
    int64_t height = 160;
    std::string codec = "h264";
    std::vector<StripeSpec> stripes;  // empty: streamStripes' default cut
    bool fake = true;                 // the fake encoder (knob media.enc.fake=1)
    double bitrate = 8e6;
    std::vector<std::string> cues;    // the sender's --send cues
  };

  void SetUp() override;
  void TearDown() override;

  // The display, the sender, a link to it (onClose counted, reader
  // started), the encoders, the pipeline (code reading off) and the
  // configuration message. Fails the test when a part is missing.
  void begin(const Setup& setup);
  // The pipeline's start over the whole display; "" or the error's text.
  // With cues, the first start must also be done before the first cue
  // (a request that meets a start under way may be dropped): else it says
  // so.
  std::string start(double timeout = 10.0);
  // Waits until the link has delivered at least n frames.
  bool waitDelivered(int64_t n, double seconds = 10.0) const;
  // Stops capture, finishes the encoders and the link, and gives the
  // sender's summary (a null value when it gave none).
  plat::Value end();

  CaptureOptions options() const;
  std::vector<StripeSpec> stripes() const { return enc_ ? enc_->stripes() : std::vector<StripeSpec>{}; }
  int64_t closes() const { return closes_->load(std::memory_order_acquire); }

  Setup setup_;
  LockAuditCheck audit_;
  std::unique_ptr<peers::MovingDisplay> display_;
  std::unique_ptr<SenderProcess> sender_;
  std::shared_ptr<StreamLink> link_;
  std::shared_ptr<StripeEncoders> enc_;
  std::shared_ptr<StreamPipeline> p_;
  bool ended_ = false;
  bool started_ = false;
  std::chrono::steady_clock::time_point connectedAt_;  // the sender's cue clock starts about here
  // Shared with the link's onClose, which may run after the fixture is gone.
  std::shared_ptr<std::atomic<int64_t>> closes_ = std::make_shared<std::atomic<int64_t>>(0);
};

}  // namespace pelio::test
