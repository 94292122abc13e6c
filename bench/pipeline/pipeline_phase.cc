/*
 * Streams the display through encoders and a link to a child sender program, and turns one
 * measured span into figures. Counts and CPU time are differences between readings taken before
 * and after the span, while latencies come from the log rows written between those readings. The
 * rows are read only after capture, encoders and link have been shut down, in that order. A setup
 * step that fails sets the error and leaves the measurements empty.
 */
#include "bench/pipeline/pipeline_phase.h"

#include <algorithm>
#include <chrono>
#include <thread>

#include "agent/json_output.h"
#include "bench/support/sender_child.h"
#include "stream/capture_options.h"
#include "stream/link_msg.h"
#include "stream/stream_link.h"
#include "stream/stream_pipeline.h"
#include "stream/stripe_encoders.h"
#include "stream/stripe_spec.h"

namespace pelio::bench {

namespace {

void sendConfig(StreamLink& link, const std::string& codec, const BenchDesktop& desk,
                const std::vector<StripeSpec>& stripes) {
  plat::Array rows;
  for (const auto& s : stripes) rows.emplace_back(plat::Dict{{"y", plat::Value(s.y)}, {"h", plat::Value(s.h)}});
  const plat::Dict config{{"codec", plat::Value(codec)},
                          {"width", plat::Value(desk.width())},
                          {"height", plat::Value(desk.height())},
                          {"scale", plat::Value(2.0)},
                          {"stripes", plat::Value(std::move(rows))}};
  const std::string text = jsonString(plat::Value(config));
  link.send(LinkMsg::config, plat::Bytes(text.begin(), text.end()));
}

// Until nothing is encoded and nothing waits in the mailbox, or 10 s.
void waitIdle(StreamPipeline& p) {
  for (int i = 0; i < 1000; ++i) {
    bool idle = false;
    // Both flags are read in one turn of the pipeline's queue, so a frame moving from the mailbox
    // to the encoders cannot slip between two reads. The caller must not be on that queue, or sync
    // would wait for itself.
    p.q().sync([&] { idle = !p.busy() && !p.mailboxFull(); });
    if (idle) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

}  // namespace

PhaseFigures runPipelinePhase(const BenchDesktop& desk, const std::string& codec, double bitrate, double warmup,
                              double seconds) {
  PhaseFigures f;
  const std::vector<StripeSpec> stripes = streamStripes(plat::Dict{}, desk.height());
  f.name = codec + " " + std::to_string(stripes.size()) + " stripes";
  // Two stripes of heights 1000 and 890 would give "h264 2 stripes (1000+890)".
  for (size_t i = 0; i < stripes.size(); ++i) f.name += (i ? "+" : " (") + std::to_string(stripes[i].h);
  f.name += ")";

  // The sender's own time limit outlasts the phase: 1 s of warm-up and 10 s of measuring give 131
  // s. On the early returns below, its destructor ends the program.
  SenderChild sender(desk.dir() / (codec + ".sock"), warmup + seconds + 120);
  if (!sender.waitListening(10)) {
    f.error = "the sender does not listen: " + sender.stdErr();
    return f;
  }
  auto link = StreamLink::connect(sender.socketPath(), 2.0);
  if (!link) {
    f.error = "no link to the sender";
    return f;
  }
  // The viewer session's settings: no expected rate, keys only on request,
  // data-rate limits on.
  auto enc = StripeEncoders::create(codec, desk.width(), stripes, bitrate, 0, 100000, true, false);
  if (!enc) {
    link->finish();
    f.error = "no encoders";
    return f;
  }
  // One row per sample, 120 a second, with room to spare.
  const auto cap = static_cast<int64_t>((warmup + seconds + 10) * 150);
  auto p = StreamPipeline::create(enc, link, desk.width(), 2.0, nullptr, cap);
  p->setReadCode(false);
  p->setFrameIntervalS(1.0 / 120);
  link->startReader();
  // Sent before capture starts, so the sender is told the codec and stripe layout ahead of the
  // frames.
  sendConfig(*link, codec, desk, stripes);

  CaptureOptions opts;
  opts.width = desk.width();
  opts.height = desk.height();
  opts.minFrameInterval = 1.0 / 120;
  try {
    p->start(desk.display(), opts, 10.0);
  } catch (const std::exception& e) {
    // Not returned at once: the teardown below still has to run for the encoders, the link and the
    // sender.
    f.error = std::string("start: ") + e.what();
  }
  int64_t row0 = 0, row1 = 0;
  if (f.error.empty()) {
    std::this_thread::sleep_for(std::chrono::duration<double>(warmup));
    const StreamLog& log = p->log_();
    // The counters have been running through the warm-up, so their values here are baselines to
    // subtract, and row0 is the first log row of the span.
    row0 = log.count();
    const int64_t delivered0 = link->deliveredFrames();
    const int64_t superseded0 = p->superseded(), unchanged0 = p->unchangedSkipped();
    const double cpu0 = cpuSeconds();
    f.rssMB = sampleRssEachSecond(seconds, &f.seconds);
    f.cpuSeconds = cpuSeconds() - cpu0;
    row1 = log.count();
    f.delivered = link->deliveredFrames() - delivered0;
    f.superseded = p->superseded() - superseded0;
    f.unchanged = p->unchangedSkipped() - unchanged0;
  }
  p->abandonCapture();
  waitIdle(*p);
  enc->finish();
  // An empty block run through the queue returns only after the blocks queued before it.
  p->q().sync([] {});  // stripe completions still queued hold their frames
  link->finish();
  f.sender = sender.summary(60);
  // A start error is kept rather than replaced by the missing summary that may follow from it.
  if (!f.error.empty()) return f;
  if (!f.sender) f.error = "no summary from the sender";

  // The rows of the span, read now that nothing writes them.
  const StreamLog& log = p->log_();
  std::vector<uint64_t> displays;
  for (int64_t r = row0; r < row1; ++r) {
    if (log.arrival.acquire(r) == 0) continue;
    displays.push_back(log.displayTime[r]);
    if (log.status[r] == 0) ++f.captured;
    // The row's display time has already been kept for the gap count, but without a frame number
    // there is no latency to compute.
    if (log.frame[r] < 0) continue;
    uint64_t last = 0;
    bool whole = true;
    for (const auto& s : log.stripes) {
      // One stripe without an encode time disqualifies the frame. Otherwise the slowest stripe
      // counts: arrival at 1,000,000 ns and stripes out at 5,000,000 and 6,500,000 ns give 5.5 ms.
      whole = whole && s.enc[r] != 0;
      last = std::max(last, s.enc[r]);
    }
    if (!whole || last <= log.arrival[r]) continue;
    f.latencyMs.push_back(double(last - log.arrival[r]) / 1e6);
    // The times are unsigned, so a submission before the arrival would wrap to a huge value; such
    // a row adds no intake figure, and intakeMs can be shorter than latencyMs.
    if (log.submit[r] >= log.arrival[r]) f.intakeMs.push_back(double(log.submit[r] - log.arrival[r]) / 1e6);
  }
  f.missedRefreshes = missedRefreshes(displays, 1e9 / 120);
  return f;
}

}  // namespace pelio::bench
