#pragma once

// What the pipeline tests share: synthetic pictures, encoders on the fake
// encoder, a way to run code on the pipeline's queue and wait for it to go
// idle, a lock-audit check, and a test sender that listens on a Unix socket,
// records every message the agent writes and can send requests back.

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/core/unique_fd.h"
#include "platform/core/value.h"
#include "platform/media/pixel_buffer.h"
#include "stream/stream_link.h"
#include "stream/stream_pipeline.h"
#include "stream/stripe_encoders.h"

namespace pelio::test {

// A '420v' picture with every luma byte `luma` and chroma 128.
plat::media::PixelBufferRef make420v(size_t width, size_t height, uint8_t luma = 16);
// A 'BGRA' picture of one colour (0xAARRGGBB as a little-endian word: blue first).
plat::media::PixelBufferRef makeBGRA(size_t width, size_t height, uint32_t bgra);
// Sets one luma byte.
void setLuma(plat::media::PixelBuffer& pb, size_t x, size_t y, uint8_t v);
// Draws the 32 cells of `word` on the code row of a luma plane at `scale`
// (129 for a one bit, 128 for a zero bit).
void drawCode(plat::media::PixelBuffer& pb, double scale, uint32_t word);
// A word whose four bytes XOR to 0xA5, carrying the 24-bit `code`.
uint32_t codeWord(uint32_t code);

// Stripe encoders on the fake encoder (knob media.enc.fake=1).
std::shared_ptr<StripeEncoders> fakeEncoders(int64_t width, std::vector<StripeSpec> stripes,
                                             const std::string& codec = "h264", double bitrate = 2e6,
                                             bool chroma444 = false);

// Runs fn on the pipeline's queue and returns its value.
template <class F>
auto onQ(StreamPipeline& p, F fn) -> decltype(fn()) {
  if constexpr (std::is_void_v<decltype(fn())>) {
    p.q().sync([&] { fn(); });
  } else {
    std::optional<decltype(fn())> v;
    p.q().sync([&] { v.emplace(fn()); });
    return std::move(*v);
  }
}

// Polls pred every 2 ms until it holds or `seconds` passed.
bool waitUntil(const std::function<bool()>& pred, double seconds = 3.0);
// Waits until nothing is being encoded and nothing waits in the mailbox.
bool waitIdle(StreamPipeline& p, double seconds = 3.0);
// Hands one complete frame to the intake (on q) and gives its row.
std::optional<int64_t> feed(StreamPipeline& p, const plat::media::PixelBufferRef& pb, uint64_t arrivalTicks);
uint64_t msTicks(double ms);

// Remembers the audit's outstanding locks at construction.
class LockAuditCheck {
 public:
  LockAuditCheck();
  int64_t delta() const;
  int64_t start() const { return start_; }

 private:
  int64_t start_;
};

// A listening Unix-domain socket that plays the sender: accepts one
// connection, records every framed message it reads, and sends requests.
class TestSender {
 public:
  struct Message {
    uint8_t type = 0;
    plat::Bytes body;
  };

  TestSender();
  ~TestSender();
  TestSender(const TestSender&) = delete;
  TestSender& operator=(const TestSender&) = delete;

  const std::string& path() const { return path_; }
  // A link connected to this sender, with its reader started.
  std::shared_ptr<StreamLink> connect();
  std::vector<Message> messages() const;
  std::vector<Message> messagesOf(uint8_t type) const;
  bool waitFor(const std::function<bool(const std::vector<Message>&)>& pred, double seconds = 3.0) const;
  bool waitForCount(uint8_t type, size_t n, double seconds = 3.0) const;
  // Writes one framed request to the agent.
  void send(uint8_t type, const plat::Bytes& body);

 private:
  void run();

  std::string path_;
  plat::UniqueFd listener_;
  plat::UniqueFd peer_;  // written by run() before `connected_` is set
  std::atomic<bool> stop_{false};
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::vector<Message> messages_;  // guarded by mutex_
  bool connected_ = false;         // guarded by mutex_
  std::thread thread_;
};

// The message bodies the pipeline writes.
plat::Bytes u32Body(uint32_t v);

// Points the agent's directories (and so its log) into the private root.
// Call first, before any thread starts.
void usePrivatePaths();
// Whether the agent log holds a line containing `text` (waits for the
// log's writer queue up to `seconds`).
bool logContains(const std::string& text, double seconds = 2.0);

// A pipeline on the fake encoder and the socketless link, and the check
// that every scenario leaves the lock audit as it found it.
class PipelineTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;
  // Encoders for the stripes (one stripe over `height` when empty) and a
  // pipeline over them.
  void make(int64_t width, int64_t height, std::vector<StripeSpec> stripes = {}, double scale = 1.0,
            const std::string& codec = "h264", double bitrate = 2e6, bool chroma444 = false,
            const void* shm = nullptr);
  // Waits until the link reports the first frame delivered.
  bool waitDelivered(double seconds = 3.0);

  LockAuditCheck audit_;
  std::shared_ptr<StreamLink> link_ = std::make_shared<StreamLink>();
  std::shared_ptr<StripeEncoders> enc_;
  std::shared_ptr<StreamPipeline> p_;
  uint64_t t0_ = 0;  // a base arrival time in ticks
};

}  // namespace pelio::test
