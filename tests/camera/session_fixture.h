#pragma once

// A whole camera in-process: the extension's provider feeding on a host peer
// at a free port, and one attached client. Pictures are read back from what
// the client received.

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <thread>

#include "camera/engine.h"
#include "camera/provider.h"
#include "camera/wire.h"
#include "peers/host/host_peer.h"
#include "peers/host/pictures.h"
#include "platform/camhost/client.h"
#include "platform/oslog/logger.h"

namespace pelio::camera::test {

using namespace std::chrono_literals;

// Luma of the received picture at (x, y), rows from the top.
inline int lumaAt(const plat::media::SampleBufferRef& sample, size_t x, size_t y) {
  if (!sample || !sample->imageBuffer()) return -1;
  const plat::media::PixelBuffer& pb = *sample->imageBuffer();
  return pb.baseAddressOfPlane(0)[y * pb.bytesPerRowOfPlane(0) + x];
}

// A picture of one grey level, as a baseline 4:2:0 JPEG.
inline plat::Bytes greyJpeg(int w, int h, uint8_t grey) {
  plat::Bytes rgb(static_cast<size_t>(w) * h * 3, grey);
  return peers::encodeJpeg(rgb, w, h, peers::JpegForm::baseline420, 90);
}

// Video-range BT.709 luma of an sRGB grey.
inline int videoLuma(int grey) { return 16 + (grey * 219 + 127) / 255; }

// The card's corner is its background (36, 44, 53).
constexpr int kCardCornerLuma = 53;

class CameraSession : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(host.listening());
    source = std::make_unique<PelioProviderSource>(plat::rt::Queue{}, host.port());
    client = std::make_unique<plat::camhost::Client>(source->provider(), 4242, "com.example.viewer");
    ASSERT_TRUE(host.waitForConnections(1, 3000ms));
    ASSERT_TRUE(host.waitForCount(Wire::state, 1, 2000ms));
  }
  void TearDown() override {
    client.reset();
    source.reset();
  }

  Engine& engine() { return *source->deviceSource().engine(); }
  plat::camhost::ClientSink& sink() { return client->sink(); }

  // Attaches and waits for the first sample.
  void startStreaming() {
    ASSERT_EQ(client->attach(), plat::camhost::Client::AttachResult::attached);
    ASSERT_TRUE(sink().waitFor(1, 1000ms));
  }

  // Waits until the latest sample satisfies pred.
  template <class Pred>
  bool waitForPicture(Pred pred, std::chrono::milliseconds timeout = 2000ms) {
    auto until = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < until) {
      if (pred(sink().lastSample())) return true;
      std::this_thread::sleep_for(2ms);
    }
    return false;
  }

  // The statistics as the host receives them.
  plat::Value askStats() {
    size_t before = host.count(Wire::stats);
    host.sendMessage(Wire::statsReq);
    EXPECT_TRUE(host.waitForCount(Wire::stats, before + 1, 2000ms));
    return host.lastJSON(Wire::stats).value_or(plat::Value());
  }

  // The snapshot the host receives for one request.
  plat::Bytes askSnapshot() {
    size_t before = host.count(Wire::snapshot);
    host.sendMessage(Wire::snapshotReq);
    EXPECT_TRUE(host.waitForCount(Wire::snapshot, before + 1, 2000ms));
    auto all = host.messages(Wire::snapshot);
    return all.size() > before ? all.back().body : plat::Bytes{};
  }

  static int64_t intOf(const plat::Value& v, const char* key) {
    const plat::Value* f = v.find(key);
    return f && f->asInt() ? *f->asInt() : -1;
  }

  peers::HostPeer host;
  std::unique_ptr<PelioProviderSource> source;
  std::unique_ptr<plat::camhost::Client> client;
};

}  // namespace pelio::camera::test
