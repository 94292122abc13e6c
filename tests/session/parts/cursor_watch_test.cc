// The cursor watch against this process's private desktop: the test sets
// the cursor and plays the sender on a real socket, reading message 5 back
// and decoding its PNG.

#include "session/cursor_watch.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "platform/core/knob.h"
#include "platform/core/unique_fd.h"
#include "platform/desktop/cursor.h"
#include "platform/media/png.h"
#include "platform/runtime/main_loop.h"
#include "stream/le.h"
#include "tests/support/test_env.h"
#include "tests/support/test_time.h"

namespace pelio {
namespace {

using plat::Bytes;

// The sender's end: a listening socket in the test's private directory.
class Sender {
 public:
  // One thread can play both ends: on a listening Unix socket the connection completes in the
  // backlog, so `connect` returns before `accept4` is called. The order bind, listen, connect,
  // accept is therefore needed.
  Sender() : path_((test::makeTempDir("link") / "s").string()), listen_(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // The copy stops one byte short of the field, so the zeroed address keeps its terminating
    // null.
    std::memcpy(address.sun_path, path_.data(), std::min(path_.size(), sizeof address.sun_path - 1));
    EXPECT_EQ(::bind(listen_.get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0) << strerror(errno);
    EXPECT_EQ(::listen(listen_.get(), 1), 0);
    link_ = StreamLink::connect(path_, 2.0);
    pollfd p{listen_.get(), POLLIN, 0};
    // When no connection shows up within 2 s, `peer_` stays empty and `connected()` gives false.
    // The tests assert that before they read.
    if (::poll(&p, 1, 2000) == 1) peer_ = plat::UniqueFd(::accept4(listen_.get(), nullptr, nullptr, SOCK_CLOEXEC));
  }
  ~Sender() {
    if (link_) link_->finish();
  }

  const std::shared_ptr<StreamLink>& link() const { return link_; }
  bool connected() const { return link_ && peer_; }

  // The next message's type and body, or nullopt when none arrives within
  // `seconds`.
  std::optional<std::pair<uint8_t, Bytes>> next(double seconds = 5) {
    // Each message starts with a 4-byte little-endian length that counts the type byte and the
    // body: a length of 11 is one type byte and ten body bytes. The time limit applies to each of
    // the two reads, so a call can take up to twice `seconds`.
    Bytes n = read(4, seconds);
    if (n.size() < 4) return std::nullopt;
    uint32_t length = readLE32(n.data());
    // A zero length would leave no type byte for `message[0]`.
    if (length == 0) return std::nullopt;
    Bytes message = read(length, seconds);
    if (message.size() < length) return std::nullopt;
    return std::make_pair(message[0], Bytes(message.begin() + 1, message.end()));
  }

 private:
  // Gives fewer than `count` bytes on timeout, end of input or error; the caller tells by the
  // size.
  Bytes read(size_t count, double seconds) {
    Bytes out;
    auto start = test::SteadyClock::now();
    while (out.size() < count && test::secondsSince(start) < seconds) {
      // Waiting in slices of 20 ms lets the loop check its time limit even when nothing arrives.
      pollfd p{peer_.get(), POLLIN, 0};
      if (::poll(&p, 1, 20) != 1) continue;
      // Asks only for what is still lacking, so the bytes of a following message stay in the
      // socket for the next call.
      std::vector<uint8_t> chunk(count - out.size());
      ssize_t r = ::read(peer_.get(), chunk.data(), chunk.size());
      if (r <= 0) break;
      out.insert(out.end(), chunk.begin(), chunk.begin() + r);
    }
    return out;
  }

  std::string path_;
  plat::UniqueFd listen_;
  plat::UniqueFd peer_;
  std::shared_ptr<StreamLink> link_;
};

// A cursor image whose every pixel tells its place: red = x, green = y,
// blue = 200, alpha = 255 (x, y below 256).
std::vector<uint8_t> gradient(uint32_t w, uint32_t h) {
  std::vector<uint8_t> rgba(size_t{w} * h * 4);
  for (uint32_t y = 0; y < h; ++y)
    for (uint32_t x = 0; x < w; ++x) {
      uint8_t* p = &rgba[(size_t{y} * w + x) * 4];
      p[0] = static_cast<uint8_t>(x);
      p[1] = static_cast<uint8_t>(y);
      p[2] = 200;
      p[3] = 255;
    }
  return rgba;
}

std::vector<uint8_t> noise(uint32_t w, uint32_t h) {
  // The fixed seed gives the same bytes in every run. Random bytes hardly compress, so 512 × 512
  // pixels (1,048,576 bytes) stay far over the PNG limit.
  std::mt19937 random(7);
  std::vector<uint8_t> rgba(size_t{w} * h * 4);
  for (auto& b : rgba) b = static_cast<uint8_t>(random());
  return rgba;
}

// Whether a gradient's byte is within one source pixel of `place` (the
// gradient's bytes wrap past 255).
bool nearModulo256(uint8_t byte, double place) {
  // The mask takes the difference modulo 256: byte 0 against place 255 gives 1, and byte 255
  // against place 256 gives -1, which becomes 255. Both count as near.
  int diff = (byte - static_cast<int>(place)) & 0xff;
  return diff <= 1 || diff == 255;
}

const uint8_t* pixel(const plat::media::Image& image, size_t x, size_t y) { return image.row(y) + x * 4; }

TEST(CursorWatchTest, ChangedShapesAreSentAtTwoPixelsPerPointWithTheirHotSpot) {
  struct Case {
    const char* name;
    uint32_t pxW, pxH;
    plat::Size sizePt;
    plat::Point hotSpotPt;
    size_t pngW, pngH;
    int32_t hotX, hotY;
  };
  // The PNG's sides are the whole points doubled: 10.6 pt gives 20, not 21. Hot spots are doubled
  // first and then rounded, halves away from zero: 7.25 gives 14.5 and so 15, -1.25 gives -2.5 and
  // so -3. In the last row the hot spot, 512, lies just past the last column and is not pulled
  // back in.
  const Case cases[] = {
      {"2 px/pt", 64, 64, {32, 32}, {7.25, 3.5}, 64, 64, 15, 7},
      {"1 px/pt, upscaled", 16, 8, {16, 8}, {0, 8}, 32, 16, 0, 16},
      {"fractional size", 21, 10, {10.6, 5.2}, {-0.25, -1.25}, 20, 10, -1, -3},
      {"3 px/pt, downscaled", 30, 30, {10, 10}, {2.25, 2.75}, 20, 20, 5, 6},
      {"largest side", 512, 8, {256, 4}, {255.75, 0}, 512, 8, 512, 0},
  };
  Sender sender;
  ASSERT_TRUE(sender.connected());
  // One watch serves all the cases, so `sent` counts on from case to case.
  auto watch = CursorWatch::make(sender.link());
  int64_t sent = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<uint8_t> rgba = gradient(c.pxW, c.pxH);
    ASSERT_TRUE(plat::desk::setCursor(rgba.data(), c.pxW, c.pxH, c.sizePt, c.hotSpotPt));
    watch->poll();
    EXPECT_EQ(watch->sent(), ++sent);
    auto message = sender.next();
    ASSERT_TRUE(message);
    EXPECT_EQ(message->first, CursorWatch::msgType);
    const Bytes& body = message->second;
    ASSERT_GT(body.size(), 10u);
    // The body is a two-byte value, low byte first, then the hot spot's x at byte 2 and y at byte
    // 6, each four bytes, and the PNG from byte 10.
    EXPECT_EQ(body[0] | body[1] << 8, 2);
    EXPECT_EQ(static_cast<int32_t>(readLE32(&body[2])), c.hotX);
    EXPECT_EQ(static_cast<int32_t>(readLE32(&body[6])), c.hotY);
    EXPECT_LE(body.size() - 10, CursorWatch::kMaxPngBytes);

    auto png = plat::media::pngDecode(body.data() + 10, body.size() - 10);
    ASSERT_TRUE(png);
    ASSERT_EQ(png->width(), c.pngW);
    ASSERT_EQ(png->height(), c.pngH);
    ASSERT_EQ(png->layout(), plat::media::ImageLayout::rgbaStraight);
    // The corners come from the source's corners, upright and unmirrored;
    // the middle from the source's middle (within one source pixel).
    const double sx = c.pxW / (c.sizePt.width * 2), sy = c.pxH / (c.sizePt.height * 2);
    for (auto [x, y] : {std::pair<size_t, size_t>{0, 0}, {c.pngW - 1, 0}, {0, c.pngH - 1}, {c.pngW / 2, c.pngH / 2}}) {
      const uint8_t* p = pixel(*png, x, y);
      // In the 512-pixel case the last column is place 511, whose byte is 255; the comparison
      // modulo 256 accepts it.
      EXPECT_TRUE(nearModulo256(p[0], (x + 0.5) * sx)) << x << "," << y << ": " << int{p[0]};
      EXPECT_TRUE(nearModulo256(p[1], (y + 0.5) * sy)) << x << "," << y << ": " << int{p[1]};
      EXPECT_EQ(p[2], 200);
      EXPECT_EQ(p[3], 255);
    }
  }
}

TEST(CursorWatchTest, OnlyAChangedSeedIsLookedAt) {
  Sender sender;
  ASSERT_TRUE(sender.connected());
  std::vector<uint8_t> rgba = gradient(8, 8);
  ASSERT_TRUE(plat::desk::setCursor(rgba.data(), 8, 8, {4, 4}, {1, 1}));
  auto watch = CursorWatch::make(sender.link());
  watch->poll();  // the first poll always looks
  watch->poll();
  watch->poll();
  EXPECT_EQ(watch->sent(), 1);
  ASSERT_TRUE(sender.next());
  // A pass waits out the full 0.2 s, as only silence shows that the two further polls sent
  // nothing.
  EXPECT_FALSE(sender.next(0.2));

  // The seed counts every set, so the same image set again is sent again.
  plat::desk::bumpCursorSeed();
  watch->poll();
  EXPECT_EQ(watch->sent(), 2);
  EXPECT_TRUE(sender.next());
}

TEST(CursorWatchTest, CursorsThatCannotBeSentAreSkippedUntilTheShapeChanges) {
  struct Case {
    const char* name;
    uint32_t pxW, pxH;
    plat::Size sizePt;
    bool noisy;
    const char* knob;  // set for one read only, so a retry would succeed
  };
  // The first two rows are over 256 pt on one side, a size the test above still gets through. A
  // width of 0.4 pt has no whole point, so the PNG would have no columns.
  const Case cases[] = {
      {"300 pt wide", 600, 20, {300, 10}, false, nullptr},
      {"257 pt high", 20, 514, {10, 257}, false, nullptr},
      {"under half a point", 4, 4, {0.4, 2}, false, nullptr},
      {"PNG over 59,999 bytes", 512, 512, {256, 256}, true, nullptr},
      {"no image", 8, 8, {4, 4}, false, "desk.cursor.image=none"},
      {"no pixel bytes", 8, 8, {4, 4}, false, "desk.cursor.data=none"},
      {"zero pixels wide", 8, 8, {4, 4}, false, "desk.cursor.zeroWidth=1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // This link has no connection. That is enough here, since only the counters are read and
    // `sent()` goes up on it all the same, as the end of each round shows.
    auto link = std::make_shared<StreamLink>();
    auto watch = CursorWatch::make(link);
    std::vector<uint8_t> rgba = c.noisy ? noise(c.pxW, c.pxH) : gradient(c.pxW, c.pxH);
    ASSERT_TRUE(plat::desk::setCursor(rgba.data(), c.pxW, c.pxH, c.sizePt, {0, 0}));
    if (c.knob) {
      std::string knob = c.knob;
      size_t eq = knob.find('=');
      plat::knob::set(knob.substr(0, eq), knob.substr(eq + 1), 1);
    }
    watch->poll();
    // The knob is used up by now, so a watch that tried the same seed again would succeed here and
    // `sent()` would be 1. A failed look must count as a look.
    watch->poll();
    EXPECT_EQ(watch->sent(), 0);
    EXPECT_EQ(link->bytesWritten(), 0);

    // The same watch must recover: a skipped shape may not block the next one.
    std::vector<uint8_t> good = gradient(8, 8);
    ASSERT_TRUE(plat::desk::setCursor(good.data(), 8, 8, {4, 4}, {0, 0}));
    watch->poll();
    EXPECT_EQ(watch->sent(), 1);
    plat::knob::clearAll();
  }
}

TEST(CursorWatchTest, NoCursorSendsTheArrow) {
  Sender sender;
  ASSERT_TRUE(sender.connected());
  plat::knob::set("desk.cursor.none", "1");
  auto watch = CursorWatch::make(sender.link());
  watch->poll();
  EXPECT_EQ(watch->sent(), 1);
  auto message = sender.next();
  ASSERT_TRUE(message);
  auto png = plat::media::pngDecode(message->second.data() + 10, message->second.size() - 10);
  ASSERT_TRUE(png);
  // The arrow follows the size rule of other shapes: whole points first, then doubled.
  plat::Size arrow = plat::desk::arrowCursor().sizePt();
  EXPECT_EQ(png->width(), static_cast<size_t>(arrow.width) * 2);
  EXPECT_EQ(png->height(), static_cast<size_t>(arrow.height) * 2);
}

TEST(CursorWatchTest, TimerPollsOnTheMainLoopUntilStopped) {
  using plat::rt::MainLoop;
  std::vector<uint8_t> rgba = gradient(8, 8);
  ASSERT_TRUE(plat::desk::setCursor(rgba.data(), 8, 8, {4, 4}, {1, 1}));
  auto watch = CursorWatch::make(std::make_shared<StreamLink>());
  watch->start();
  // The test never calls `poll()` itself, so the count can rise only through the timer, while the
  // loop runs.
  ASSERT_TRUE(MainLoop::runUntil([&] { return watch->sent() == 1; }, 5));
  plat::desk::bumpCursorSeed();
  ASSERT_TRUE(MainLoop::runUntil([&] { return watch->sent() == 2; }, 5));

  watch->stop();
  // Without this new seed the count would stay at 2 even if the timer were still polling.
  plat::desk::bumpCursorSeed();
  MainLoop::runFor(0.1);  // a dozen poll periods
  EXPECT_EQ(watch->sent(), 2);

  // A released watch is not kept alive by its timer.
  auto released = CursorWatch::make(std::make_shared<StreamLink>());
  released->start();
  std::weak_ptr<CursorWatch> weak = released;
  released.reset();
  // The test held the one strong reference it knew of, so expiry right after the reset shows that
  // the timer holds none.
  EXPECT_TRUE(weak.expired());
  // Gives a timer that is still due the chance to fire after its watch has gone.
  MainLoop::runFor(0.05);
}

TEST(CursorWatchTest, HeaderRoundsHalvesAwayFromZeroAndBoundsItsFields) {
  struct Case {
    plat::Point hotSpotPt;
    int32_t x, y;
  };
  // Fields are doubled, rounded and then held to the 32-bit range: -0.25 gives -0.5 and so -1, 0.2
  // gives 0.4 and so 0, and 1e12 stops at INT32_MAX. NaN becomes 0. Converting such values to an
  // integer without these bounds would be undefined behaviour.
  const Case cases[] = {
      {{7.25, 3.5}, 15, 7},
      {{-7.25, -0.25}, -15, -1},
      {{0.2, -0.2}, 0, 0},
      {{1e12, -1e12}, INT32_MAX, INT32_MIN},
      {{std::nan(""), INFINITY}, 0, INT32_MAX},
  };
  for (const Case& c : cases) {
    Bytes h = cursorMessageHeader(c.hotSpotPt);
    ASSERT_EQ(h.size(), 10u);
    EXPECT_EQ(h[0], 2);
    EXPECT_EQ(h[1], 0);
    // The field is read unsigned and the cast brings the sign back: 0xFFFFFFF1 is -15.
    EXPECT_EQ(static_cast<int32_t>(readLE32(&h[2])), c.x) << c.hotSpotPt.x;
    EXPECT_EQ(static_cast<int32_t>(readLE32(&h[6])), c.y) << c.hotSpotPt.y;
  }
}

}  // namespace
}  // namespace pelio
