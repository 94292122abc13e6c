// The engine against a host that floods it, reconnects under load or repeats
// bad input: memory and queued work stay bounded, the output keeps its pace,
// replies never cross into the next connection, and a repeated error costs
// one log line.

#include <algorithm>
#include <fstream>
#include <functional>
#include <future>
#include <string>

#include "platform/clock/clock.h"
#include "platform/media/jpeg.h"
#include "tests/camera/session_fixture.h"

namespace pelio::camera::test {
namespace {

// Resident memory of this process in bytes.
size_t residentBytes() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stoul(line.substr(6)) * 1024;
  }
  return 0;
}

class HostileHost : public CameraSession {
 protected:
  // Holds the engine queue while `send` runs and until the feed thread has
  // taken up `arrivals` more frame messages, so they all find the queue busy.
  void holdWhile(const std::function<void()>& send, int64_t frames = 0) {
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    int64_t before = engine().arrivals();
    engine().queue().async([released] { released.wait(); });
    send();
    auto until = std::chrono::steady_clock::now() + 5000ms;
    while (engine().arrivals() < before + frames && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(2ms);
    }
    // Requests carry no count to wait for; the feed reads them in well under
    // this time, and a late one only makes the hold shorter.
    if (frames == 0) std::this_thread::sleep_for(300ms);
    release.set_value();
  }
};

TEST_F(HostileHost, HelloFirstAndNoStaleRepliesAfterAReconnect) {
  uint64_t closedAt = 0;  // CLOCK_MONOTONIC, as the peer stamps arrivals
  holdWhile([&] {
    for (int i = 0; i < 300; ++i) host.sendMessage(Wire::snapshotReq);
    for (int i = 0; i < 300; ++i) host.sendMessage(Wire::statsReq);
    std::this_thread::sleep_for(200ms);  // read by the feed before the close
    host.disconnect();
    closedAt = static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                         std::chrono::steady_clock::now().time_since_epoch())
                                         .count());
    ASSERT_TRUE(host.waitForConnections(2, 3000ms));
  });
  ASSERT_TRUE(host.waitForCount(Wire::hello, 2, 2000ms));
  // Whatever the old connection's requests would still produce comes now.
  std::this_thread::sleep_for(500ms);
  size_t hello = 0;
  auto all = host.allMessages();
  for (size_t i = 0; i < all.size(); ++i) {
    if (all[i].type == Wire::hello) hello = i;  // the second connection's
  }
  ASSERT_GT(hello, 0u);
  ASSERT_GE(all.size(), hello + 2);
  // The new connection's first message is its hello.
  auto first = std::find_if(all.begin(), all.end(), [&](const auto& m) { return m.atNs > closedAt; });
  ASSERT_NE(first, all.end());
  EXPECT_EQ(first->type, Wire::hello);
  EXPECT_EQ(static_cast<size_t>(first - all.begin()), hello);
  EXPECT_EQ(all[hello + 1].type, Wire::state);
  // Nothing but the hello and state on it: the old requests went with the
  // old connection.
  for (size_t i = hello + 2; i < all.size(); ++i) {
    EXPECT_NE(all[i].type, Wire::snapshot) << "message " << i;
    EXPECT_NE(all[i].type, Wire::stats) << "message " << i;
  }
  // The new connection is served as any other.
  auto stats = askStats();
  EXPECT_GE(intOf(stats, "sentCard"), 0);
  EXPECT_EQ(host.count(Wire::hello), 2u);
}

TEST_F(HostileHost, H264FloodWaitsBoundedAndAsksForOneKeyframe) {
  peers::H264Encoder encoder(320, 180, 30, 30);
  std::vector<plat::Bytes> units;
  for (int n = 0; n < 22; ++n) {
    units.push_back(encoder.encode(peers::movingPicture(320, 180, n), n == 0 || n == 21)->annexB);
  }
  size_t waiting = 0;
  holdWhile([&] {
    for (int i = 0; i < 20; ++i) ASSERT_TRUE(host.sendFrame(Wire::codecH264, i == 0, 320, 180, i, units[i]));
  }, 20);
  waiting = engine().queue().pendingCount();
  // The hold itself, the admitted frames, and nothing for the dropped ones.
  EXPECT_LE(waiting, static_cast<size_t>(Engine::kWaitingFrames) + 2);
  auto stats = askStats();
  EXPECT_EQ(intOf(stats, "received"), Engine::kWaitingFrames);
  EXPECT_EQ(intOf(stats, "dropped"), 20 - Engine::kWaitingFrames);
  EXPECT_EQ(intOf(stats, "decodeErrors"), 0);
  ASSERT_TRUE(host.waitForCount(Wire::keyframeReq, 1, 1000ms));
  plat::Bytes request = host.messages(Wire::keyframeReq)[0].body;
  EXPECT_EQ(std::string(request.begin(), request.end()), R"({"reason":"too many frames waiting"})");

  // Still dropping: a frame that depends on the dropped ones is not decoded;
  // the next keyframe starts again.
  ASSERT_TRUE(host.sendFrame(Wire::codecH264, false, 320, 180, 20, units[20]));
  ASSERT_TRUE(host.sendFrame(Wire::codecH264, true, 320, 180, 21, units[21]));
  stats = askStats();
  EXPECT_EQ(intOf(stats, "dropped"), 21 - Engine::kWaitingFrames);
  EXPECT_EQ(intOf(stats, "decoded"), Engine::kWaitingFrames + 1);
  EXPECT_EQ(intOf(stats, "decodeErrors"), 0);
  EXPECT_EQ(host.count(Wire::keyframeReq), 1u);
}

TEST_F(HostileHost, LargeFramesWaitBoundedByBytesAndMemoryStaysFlat) {
  constexpr size_t kFrame = 8u << 20;
  plat::Bytes big(kFrame, 0x5A);  // not a picture: an unknown codec
  size_t before = residentBytes();
  size_t peak = before;
  holdWhile([&] {
    for (int i = 0; i < 40; ++i) {
      ASSERT_TRUE(host.sendFrame(9, false, 1920, 1080, i, big));
      peak = std::max(peak, residentBytes());
    }
  }, 40);
  peak = std::max(peak, residentBytes());
  auto stats = askStats();
  const int64_t fits = static_cast<int64_t>(Engine::kWaitingBytes / (kFrame + Wire::frameHeader));
  EXPECT_EQ(intOf(stats, "received"), fits);
  EXPECT_EQ(intOf(stats, "dropped"), 40 - fits);
  // 40 frames of 8 MiB would be 320 MiB; the bound keeps the waiting ones to
  // 32 MiB, plus the reader's and the peer's buffers of one frame each. The
  // allowance is the bound and twice that for the allocator's slack.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  // AddressSanitizer keeps freed memory in quarantine (256 MiB by default)
  // and ThreadSanitizer adds shadow memory for every byte touched, so
  // resident memory says nothing there; the counts above still hold.
  (void)peak;
  (void)before;
#else
  EXPECT_LT(peak - std::min(peak, before), 3 * Engine::kWaitingBytes) << "peak " << peak << " before " << before;
#endif
}

TEST_F(HostileHost, OutputKeeps30HzUnderSnapshotAndStatisticsFloods) {
  // The card goes out on every tick (a held live picture only every 100 ms).
  startStreaming();
  uint64_t from = plat::clock::ticksToNs(plat::clock::now());
  for (int i = 0; i < 500; ++i) {
    host.sendMessage(Wire::snapshotReq);
    host.sendMessage(Wire::statsReq);
  }
  std::this_thread::sleep_for(1000ms);
  // 30 a second when nothing interferes; a shared machine may lose a few
  // ticks, a queue busy encoding 500 snapshots loses all of them.
  EXPECT_GE(sink().countBetween(from, from + 1'000'000'000), 20u);
  // Every request still gets its answer.
  EXPECT_TRUE(host.waitForCount(Wire::snapshot, 500, 5000ms));
  EXPECT_TRUE(host.waitForCount(Wire::stats, 500, 5000ms));
  auto snapshot = host.messages(Wire::snapshot).back().body;
  auto image = plat::media::jpegDecode(snapshot);
  ASSERT_TRUE(image);
  EXPECT_NEAR(image->row(5)[2], 36, 6);  // the card's background, red
}

TEST_F(HostileHost, RepeatedErrorLinesAreWrittenOnce) {
  plat::oslog::CaptureSink log;
  for (int i = 0; i < 1000; ++i) host.sendMessage(17);
  host.sendMessage(6);
  host.sendMessage(17);
  askStats();
  EXPECT_EQ(log.count("unknown message type 17"), 2u);
  EXPECT_EQ(log.count("unknown message type 6"), 1u);
  // A host that reconnects with the same bad length, again and again.
  for (int round = 0; round < 2; ++round) {
    host.sendRaw(plat::Bytes{0, 0, 0, 0, Wire::statsReq});
    ASSERT_TRUE(host.waitForConnections(round + 2, 3000ms));
  }
  EXPECT_EQ(log.count("bad message length 0: closing"), 1u);
}

}  // namespace
}  // namespace pelio::camera::test
