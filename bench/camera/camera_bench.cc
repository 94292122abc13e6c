// The camera extension under a 1920 × 1080 feed at 60 fps: JPEG, then H.264
// (4 slices a picture, as the host peer sends), each for the given seconds
// (default 10), to one client on the 1280 × 720 format. Prints decode and
// decode-plus-scale times per codec, host-frame-to-client latency for each of
// four start phases against the 30 Hz output grid (the latency is bimodal:
// it depends on where in the 33 ms tick a frame lands), drops, CPU per frame
// and memory, and one RESULT line.
//
//   camera_bench [seconds]

#include <sys/resource.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <thread>
#include <vector>

#include "camera/provider.h"
#include "peers/host/host_peer.h"
#include "peers/host/pictures.h"
#include "platform/camhost/client.h"
#include "platform/clock/clock.h"

namespace {

using namespace std::chrono_literals;
using pelio::camera::Engine;

constexpr int kW = 1920, kH = 1080, kFps = 60, kLoop = 60;

uint64_t monotonicMicros() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return uint64_t(ts.tv_sec) * 1'000'000u + uint64_t(ts.tv_nsec) / 1000u;
}

double cpuMs() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  return (ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) * 1e3 + (ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e3;
}

double peakRssMb() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  return ru.ru_maxrss / 1024.0;
}

double rssMb() {
  std::ifstream statm("/proc/self/statm");
  long size = 0, resident = 0;
  statm >> size >> resident;
  return resident * (sysconf(_SC_PAGESIZE) / 1048576.0);
}

double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  size_t i = std::min(v.size() - 1, static_cast<size_t>(p * static_cast<double>(v.size())));
  return v[i];
}

struct Decode {
  uint64_t captureMicros;
  double decodeMs, scaleMs;
  const void* buffer;
  uint64_t atNs;  // host ns when the picture became live
};

struct Phase {
  const char* name;
  std::vector<double> decodeMs, totalMs, latencyMs;
  std::vector<std::vector<double>> latencyByStart;  // one list per start phase
  int64_t sent = 0, decoded = 0, dropped = 0;
  double cpuPerFrameMs = 0, rssStart = 0, rssEnd = 0;
};

// Where the feed starts against the output's 30 Hz grid, in quarters of a tick.
constexpr int kStarts = 4;
constexpr int64_t kTickNs = 33'333'333;

}  // namespace

int main(int argc, char** argv) {
  double seconds = argc > 1 ? std::atof(argv[1]) : 10.0;
  if (seconds <= 0) seconds = 10;

  std::fprintf(stderr, "preparing %d JPEG and %d H.264 frames of %dx%d...\n", kLoop, kLoop, kW, kH);
  std::vector<plat::Bytes> jpegs, h264;
  std::vector<bool> key;
  pelio::peers::H264Encoder encoder(kW, kH, kFps, kLoop);
  for (int n = 0; n < kLoop; ++n) {
    plat::Bytes rgb = pelio::peers::movingPicture(kW, kH, n);
    jpegs.push_back(pelio::peers::encodeJpeg(rgb, kW, kH, pelio::peers::JpegForm::baseline420, 85));
    auto au = encoder.encode(rgb, n == 0);
    if (!au) {
      std::fprintf(stderr, "x264 failed\n");
      return 1;
    }
    h264.push_back(au->annexB);
    key.push_back(au->keyframe);
  }

  pelio::peers::HostPeer host;
  auto source = pelio::camera::makeProvider(host.port());
  Engine& engine = *source->deviceSource().engine();
  plat::camhost::Client client(source->provider(), 1000, "org.pelio.bench");
  if (!host.waitForConnections(1, 3s) || client.attach() != plat::camhost::Client::AttachResult::attached) {
    std::fprintf(stderr, "no connection\n");
    return 1;
  }

  if (!client.sink().waitFor(1, 2000ms)) {
    std::fprintf(stderr, "no sample from the camera\n");
    return 1;
  }

  std::mutex mutex;
  std::vector<Decode> decodes;
  engine.setDecodeObserver([&](const Engine::DecodeSample& s) {
    std::lock_guard<std::mutex> lock(mutex);
    decodes.push_back({s.header.captureMicros, s.decodeMs, s.scaleMs, s.liveBuffer,
                       plat::clock::ticksToNs(plat::clock::now())});
  });

  const uint64_t origin = plat::clock::originNs();
  std::vector<Phase> phases;
  for (int codec : {1, 2}) {
    Phase phase;
    phase.name = codec == 1 ? "JPEG" : "H.264";
    auto before = engine.statistics();
    int64_t droppedBefore = before.find("dropped")->second.asInt().value_or(0);
    int64_t decodedBefore = before.find("decoded")->second.asInt().value_or(0);
    {
      std::lock_guard<std::mutex> lock(mutex);
      decodes.clear();
    }
    uint64_t historyFrom = client.sink().count();
    // The output grid as the client first saw it: card samples come on the
    // ticks. Host ns are CLOCK_MONOTONIC from the clock's origin, as is
    // steady_clock.
    const uint64_t gridNs = client.sink().history().front().receivedNs - origin;
    std::vector<size_t> decodesAtStart;
    double cpu0 = cpuMs();
    auto begin = std::chrono::steady_clock::now();
    const auto slot = std::chrono::duration<double>(seconds / kStarts);
    bool warm = false;
    int64_t i = 0;
    for (int k = 0; k < kStarts; ++k) {
      {
        std::lock_guard<std::mutex> lock(mutex);
        decodesAtStart.push_back(decodes.size());
      }
      // The first frame of this start phase goes k quarters of a tick after
      // a tick, a few ticks from now.
      uint64_t nowNs = static_cast<uint64_t>(
          std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
              .count());
      uint64_t ticks = (nowNs - gridNs) / kTickNs + 3;
      auto next = std::chrono::steady_clock::time_point(
          std::chrono::nanoseconds(gridNs + ticks * kTickNs + static_cast<uint64_t>(k) * kTickNs / kStarts));
      auto start = next;
      while (next - start < slot) {
        // Memory is compared from the end of the first second, once pools
        // and decoders exist.
        if (!warm && std::chrono::steady_clock::now() - begin >= 1s) {
          warm = true;
          phase.rssStart = rssMb();
        }
        std::this_thread::sleep_until(next);
        next += std::chrono::microseconds(1'000'000 / kFps);
        size_t at = static_cast<size_t>(i++ % kLoop);
        bool ok = codec == 1 ? host.sendFrame(1, true, kW, kH, monotonicMicros(), jpegs[at])
                             : host.sendFrame(2, key[at], kW, kH, monotonicMicros(), h264[at]);
        phase.sent += ok;
      }
      // Let the phase's last frames through before the next one starts.
      std::this_thread::sleep_for(150ms);
    }
    std::this_thread::sleep_for(200ms);
    phase.cpuPerFrameMs = cpuMs() - cpu0;
    phase.rssEnd = rssMb();
    auto after = engine.statistics();
    phase.dropped = after.find("dropped")->second.asInt().value_or(0) - droppedBefore;
    phase.decoded = after.find("decoded")->second.asInt().value_or(0) - decodedBefore;
    if (phase.decoded > 0) phase.cpuPerFrameMs /= static_cast<double>(phase.decoded);

    std::vector<Decode> mine;
    {
      std::lock_guard<std::mutex> lock(mutex);
      mine = decodes;
    }
    auto history = client.sink().history();
    phase.latencyByStart.resize(kStarts);
    for (size_t i = 0; i < mine.size(); ++i) {
      const Decode& d = mine[i];
      int k = 0;
      while (k + 1 < kStarts && i >= decodesAtStart[static_cast<size_t>(k + 1)]) ++k;
      phase.decodeMs.push_back(d.decodeMs);
      phase.totalMs.push_back(d.decodeMs + d.scaleMs);
      // The first delivery of that very picture while it was the live one
      // (pool buffers come back for later pictures).
      uint64_t replacedAt = i + 1 < mine.size() ? mine[i + 1].atNs : UINT64_MAX;
      for (const auto& f : history) {
        if (f.index < historyFrom || f.bufferID != d.buffer || f.receivedNs < d.atNs ||
            f.receivedNs >= replacedAt) {
          continue;
        }
        double ms = (static_cast<double>(f.receivedNs - origin) / 1e3 - static_cast<double>(d.captureMicros)) / 1e3;
        phase.latencyMs.push_back(ms);
        phase.latencyByStart[static_cast<size_t>(k)].push_back(ms);
        break;
      }
    }
    std::printf("%-5s sent %lld, decoded %lld, dropped %lld, shown %zu\n", phase.name,
                static_cast<long long>(phase.sent), static_cast<long long>(phase.decoded),
                static_cast<long long>(phase.dropped), phase.latencyMs.size());
    std::printf("%-5s decode ms p50 %.2f p99 %.2f; decode+scale ms p50 %.2f p99 %.2f\n", phase.name,
                percentile(phase.decodeMs, 0.5), percentile(phase.decodeMs, 0.99),
                percentile(phase.totalMs, 0.5), percentile(phase.totalMs, 0.99));
    std::printf("%-5s host-frame-to-client latency ms p50 %.2f p99 %.2f\n", phase.name,
                percentile(phase.latencyMs, 0.5), percentile(phase.latencyMs, 0.99));
    for (int k = 0; k < kStarts; ++k) {
      const auto& l = phase.latencyByStart[static_cast<size_t>(k)];
      std::printf("%-5s   start %4.1f ms after a tick: latency ms p50 %.2f p99 %.2f (%zu shown)\n", phase.name,
                  static_cast<double>(k) * kTickNs / kStarts / 1e6, percentile(l, 0.5), percentile(l, 0.99), l.size());
    }
    std::printf("%-5s CPU per decoded frame %.2f ms; RSS after 1 s %.1f MB, at the end %.1f MB\n", phase.name,
                phase.cpuPerFrameMs, phase.rssStart, phase.rssEnd);
    phases.push_back(std::move(phase));
  }
  client.detach();

  std::vector<double> total, latency;
  int64_t dropped = 0;
  for (const Phase& p : phases) {
    total.insert(total.end(), p.totalMs.begin(), p.totalMs.end());
    latency.insert(latency.end(), p.latencyMs.begin(), p.latencyMs.end());
    dropped += p.dropped;
  }
  std::printf("peak RSS %.1f MB\n", peakRssMb());
  // Keys: decode plus scale per codec and over both, latency over all start
  // phases of both.
  std::printf(
      "RESULT jpegdecodescalep50ms=%.2f jpegdecodescalep99ms=%.2f h264decodescalep50ms=%.2f "
      "h264decodescalep99ms=%.2f decodescalep50ms=%.2f decodescalep99ms=%.2f latencyp50ms=%.2f "
      "latencyp99ms=%.2f dropped=%lld rssmb=%.1f\n",
      percentile(phases[0].totalMs, 0.5), percentile(phases[0].totalMs, 0.99), percentile(phases[1].totalMs, 0.5),
      percentile(phases[1].totalMs, 0.99), percentile(total, 0.5), percentile(total, 0.99),
      percentile(latency, 0.5), percentile(latency, 0.99), static_cast<long long>(dropped), peakRssMb());
  return 0;
}
