/*
 * Builds the synthetic frames, fake-encoder pipelines and socket peer that the stream tests run
 * on. Frames enter through feed(), which runs the intake on the pipeline's queue; waitUntil() and
 * its wrappers then poll for the result. TestSender reads length-prefixed messages on its own
 * thread into a list guarded by a mutex, and tests wait on that list through a condition variable.
 * PipelineTest ties these together: SetUp clears the knobs, make() builds encoders and then the
 * pipeline, and TearDown drains both before it compares the pixel-buffer lock count.
 */
#include "tests/stream/pipeline/pipeline_test_support.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <sstream>

#include "agent/command_line.h"
#include "agent/paths.h"
#include "agent/time_base.h"
#include "platform/core/knob.h"
#include "tests/support/test_env.h"

namespace pelio::test {

using plat::media::PixelBuffer;
using plat::media::PixelBufferRef;

PixelBufferRef make420v(size_t width, size_t height, uint8_t luma) {
  auto made = PixelBuffer::create(plat::media::kPixelFormat420v, width, height);
  EXPECT_TRUE(made);
  auto pb = made.buffer;
  for (size_t y = 0; y < pb->heightOfPlane(0); ++y)
    std::memset(pb->baseAddressOfPlane(0) + y * pb->bytesPerRowOfPlane(0), luma, pb->widthOfPlane(0));
  // Chroma is interleaved, two bytes per sample, hence twice the plane width. Rows are stepped by
  // bytesPerRow, which may exceed the bytes filled.
  for (size_t y = 0; y < pb->heightOfPlane(1); ++y)
    std::memset(pb->baseAddressOfPlane(1) + y * pb->bytesPerRowOfPlane(1), 128, 2 * pb->widthOfPlane(1));
  return pb;
}

PixelBufferRef makeBGRA(size_t width, size_t height, uint32_t bgra) {
  auto made = PixelBuffer::create(plat::media::kPixelFormatBGRA, width, height);
  EXPECT_TRUE(made);
  auto pb = made.buffer;
  for (size_t y = 0; y < height; ++y) {
    auto* row = reinterpret_cast<uint32_t*>(pb->baseAddress() + y * pb->bytesPerRow());
    for (size_t x = 0; x < width; ++x) row[x] = bgra;
  }
  return pb;
}

void setLuma(PixelBuffer& pb, size_t x, size_t y, uint8_t v) {
  pb.baseAddressOfPlane(0)[y * pb.bytesPerRowOfPlane(0) + x] = v;
}

void drawCode(PixelBuffer& pb, double scale, uint32_t word) {
  const auto y = static_cast<size_t>(scale * 52);
  for (int i = 0; i < 32; ++i) {
    // Cells sit 24 units apart from 28: at scale 1 bit 0 is at x 28 and bit 31 at x 772, all in
    // row 52, so the luma plane must be at least 773 by 53.
    const auto x = static_cast<size_t>(scale * (24.0 * i + 28));
    setLuma(pb, x, y, (word >> i) & 1 ? 129 : 128);
  }
}

uint32_t codeWord(uint32_t code) {
  const uint32_t b0 = code & 0xFF, b1 = (code >> 8) & 0xFF, b2 = (code >> 16) & 0xFF;
  // For code 0x010203 the low bytes XOR to 0, so the check byte is 0xA5 and the word 0xA5010203.
  // Bits of code above 24 are dropped.
  const uint32_t b3 = (b0 ^ b1 ^ b2 ^ 0xA5) & 0xFF;
  return b0 | (b1 << 8) | (b2 << 16) | (b3 << 24);
}

std::shared_ptr<StripeEncoders> fakeEncoders(int64_t width, std::vector<StripeSpec> stripes,
                                             const std::string& codec, double bitrate, bool chroma444) {
  plat::knob::set("media.enc.fake", "1");
  auto enc = StripeEncoders::create(codec, width, std::move(stripes), bitrate, 60, 600, true, chroma444);
  EXPECT_TRUE(enc);
  return enc;
}

bool waitUntil(const std::function<bool()>& pred, double seconds) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::microseconds(int64_t(seconds * 1e6));
  while (!pred()) {
    // One last look after the deadline, so a condition that came true during the final sleep still
    // counts.
    if (std::chrono::steady_clock::now() > end) return pred();
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

bool waitIdle(StreamPipeline& p, double seconds) {
  // Both states are read in one job on q; with two jobs, a frame could leave the mailbox for the
  // encoder in between and be missed.
  return waitUntil([&] { return onQ(p, [&] { return !p.busy() && !p.mailboxFull(); }); }, seconds);
}

std::optional<int64_t> feed(StreamPipeline& p, const PixelBufferRef& pb, uint64_t arrivalTicks) {
  return onQ(p, [&] { return p.handle(pb, 0, arrivalTicks, arrivalTicks); });
}

uint64_t msTicks(double ms) { return secondsToTicks(ms / 1000.0); }

LockAuditCheck::LockAuditCheck() : start_(plat::media::lockAudit().outstanding) {}
int64_t LockAuditCheck::delta() const { return plat::media::lockAudit().outstanding - start_; }

namespace {

// Returns false on stop, end of stream or a read error, and the bytes read so far are then of no
// use to the caller.
bool readExactly(int fd, uint8_t* out, size_t n, const std::atomic<bool>& stop) {
  size_t got = 0;
  while (got < n) {
    pollfd p{fd, POLLIN, 0};
    // The 50 ms timeout bounds how long a silent peer can delay noticing stop.
    int r = ::poll(&p, 1, 50);
    if (stop.load()) return false;
    if (r <= 0) continue;
    ssize_t k = ::read(fd, out + got, n - got);
    if (k <= 0) return false;
    got += size_t(k);
  }
  return true;
}

}  // namespace

TestSender::TestSender() {
  static std::atomic<int> counter{0};
  // The counter gives each sender in the process its own path. A leftover socket file must go
  // first, or bind fails.
  path_ = (privateRoot() / ("send" + std::to_string(counter.fetch_add(1)) + ".sock")).string();
  ::unlink(path_.c_str());
  listener_ = plat::UniqueFd(::socket(AF_UNIX, SOCK_STREAM, 0));
  EXPECT_TRUE(listener_);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, path_.c_str(), sizeof addr.sun_path - 1);
  EXPECT_EQ(::bind(listener_.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  EXPECT_EQ(::listen(listener_.get(), 1), 0);
  // Started last, because run() uses the listener at once.
  thread_ = std::thread([this] { run(); });
}

TestSender::~TestSender() {
  stop_ = true;
  // Joined before any member is destroyed, since run() uses them until it returns.
  thread_.join();
  ::unlink(path_.c_str());
}

void TestSender::run() {
  plat::UniqueFd peer;
  while (!stop_.load()) {
    pollfd p{listener_.get(), POLLIN, 0};
    if (::poll(&p, 1, 50) > 0) {
      peer = plat::UniqueFd(::accept(listener_.get(), nullptr, nullptr));
      if (peer) break;
    }
  }
  if (!peer) return;
  {
    std::lock_guard g(mutex_);
    // A duplicate for send(), which stays open after run() returns and closes its own descriptor.
    peer_ = plat::UniqueFd(::dup(peer.get()));
    connected_ = true;
  }
  changed_.notify_all();
  for (;;) {
    uint8_t head[4];
    if (!readExactly(peer.get(), head, 4, stop_)) break;
    // Little-endian length that counts the type byte plus the body: a four-byte body gives 5.
    const uint32_t n = uint32_t(head[0]) | uint32_t(head[1]) << 8 | uint32_t(head[2]) << 16 | uint32_t(head[3]) << 24;
    // Without a type byte all[0] would not exist, so a zero length ends the reading.
    if (n == 0) break;
    plat::Bytes all(n);
    if (!readExactly(peer.get(), all.data(), n, stop_)) break;
    Message m;
    m.type = all[0];
    m.body.assign(all.begin() + 1, all.end());
    std::lock_guard g(mutex_);
    messages_.push_back(std::move(m));
    changed_.notify_all();
  }
}

std::shared_ptr<StreamLink> TestSender::connect() {
  auto link = StreamLink::connect(path_, 2.0);
  EXPECT_TRUE(link);
  if (!link) return nullptr;
  std::unique_lock g(mutex_);
  // A Unix-socket connect can succeed before run() has accepted, so wait until peer_ is set;
  // send() needs it.
  EXPECT_TRUE(changed_.wait_for(g, std::chrono::seconds(2), [&] { return connected_; }));
  g.unlock();
  link->startReader();
  return link;
}

std::vector<TestSender::Message> TestSender::messages() const {
  std::lock_guard g(mutex_);
  return messages_;
}

std::vector<TestSender::Message> TestSender::messagesOf(uint8_t type) const {
  std::vector<Message> out;
  for (auto& m : messages())
    if (m.type == type) out.push_back(m);
  return out;
}

bool TestSender::waitFor(const std::function<bool(const std::vector<Message>&)>& pred, double seconds) const {
  std::unique_lock g(mutex_);
  // pred runs with mutex_ held, so it must use the list it is given and not call messages() or
  // send(), which would lock again.
  return changed_.wait_for(g, std::chrono::microseconds(int64_t(seconds * 1e6)), [&] { return pred(messages_); });
}

bool TestSender::waitForCount(uint8_t type, size_t n, double seconds) const {
  return waitFor(
      [&](const std::vector<Message>& all) {
        size_t c = 0;
        for (auto& m : all) c += m.type == type ? 1 : 0;
        return c >= n;
      },
      seconds);
}

void TestSender::send(uint8_t type, const plat::Bytes& body) {
  const uint32_t n = uint32_t(body.size() + 1);
  plat::Bytes frame = {uint8_t(n), uint8_t(n >> 8), uint8_t(n >> 16), uint8_t(n >> 24), type};
  frame.insert(frame.end(), body.begin(), body.end());
  int fd;
  {
    std::lock_guard g(mutex_);
    // Only the descriptor is fetched under the lock; a write that blocks then doesn't keep run()
    // from recording messages.
    fd = peer_.get();
  }
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::write(fd, frame.data(), frame.size()), ssize_t(frame.size()));
}

void usePrivatePaths() {
  static bool done = false;
  if (done) return;
  done = true;
  // Set once per process, so later tests share these directories and the same log.
  setCommandLine({"stream_pipeline_test", "--logs", makeTempDir("logs").string(), "--support",
                  makeTempDir("support").string(), "--tmp", makeTempDir("tmp").string()});
}

bool logContains(const std::string& text, double seconds) {
  return waitUntil(
      [&] {
        // Reopened on each poll to see newly written lines; a file that doesn't exist yet reads as
        // empty and is retried.
        std::ifstream in(Paths::logs() / "agent.log");
        std::stringstream all;
        all << in.rdbuf();
        return all.str().find(text) != std::string::npos;
      },
      seconds);
}

void PipelineTest::SetUp() {
  usePrivatePaths();
  plat::knob::clearAll();
  t0_ = now();
}

void PipelineTest::TearDown() {
  // Null when the test never called make() or already reset the pipeline itself.
  if (p_) {
    EXPECT_TRUE(waitIdle(*p_));
    EXPECT_TRUE(p_->abandonCapture());
  }
  if (enc_) enc_->finish();
  // Stripe completions still queued on q hold their frames.
  if (p_) onQ(*p_, [] {});
  p_.reset();
  plat::knob::clearAll();
  // Compared last, once the encoders have finished and the pipeline is released, so locks they
  // held until then don't count.
  EXPECT_EQ(audit_.delta(), 0) << "pixel-buffer locks left outstanding";
}

void PipelineTest::make(int64_t width, int64_t height, std::vector<StripeSpec> stripes, double scale,
                        const std::string& codec, double bitrate, bool chroma444, const void* shm) {
  if (stripes.empty()) stripes = {StripeSpec{0, height}};
  enc_ = fakeEncoders(width, stripes, codec, bitrate, chroma444);
  ASSERT_TRUE(enc_);
  // The pipeline takes link_ as it is now, so a test that wants another link must replace it
  // before make().
  p_ = StreamPipeline::create(enc_, link_, width, scale, shm, 256);
}

bool PipelineTest::waitDelivered(double seconds) {
  return waitUntil([&] { return link_->firstFrameDelivered().isSet(); }, seconds);
}

plat::Bytes u32Body(uint32_t v) { return {uint8_t(v), uint8_t(v >> 8), uint8_t(v >> 16), uint8_t(v >> 24)}; }

}  // namespace pelio::test
