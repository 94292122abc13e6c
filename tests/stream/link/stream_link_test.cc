// The stream link over a real Unix-domain socket in the test's private
// directory: this test plays the sender (listening, accepting, reading the
// agent's framing and writing requests).

#include "stream/stream_link.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <csignal>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/runtime/promise.h"
#include "platform/runtime/task.h"
#include "stream/le.h"
#include "stream/link_msg.h"
#include "tests/support/test_env.h"

namespace pelio {
namespace {

using Clock = std::chrono::steady_clock;

double secondsSince(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// The sender's end: a listening socket bound to `path`.
class Listener {
 public:
  explicit Listener(const std::string& path) : fd_(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    ::unlink(path.c_str());  // a leftover from an earlier case of this process
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    EXPECT_LT(path.size(), sizeof address.sun_path);
    std::memcpy(address.sun_path, path.data(), std::min(path.size(), sizeof address.sun_path - 1));
    EXPECT_EQ(::bind(fd_.get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0) << strerror(errno);
    EXPECT_EQ(::listen(fd_.get(), 8), 0);
  }

  // The next connection, waiting at most `seconds`; none after that.
  plat::UniqueFd accept(double seconds) {
    pollfd p{fd_.get(), POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(seconds * 1000)) != 1) return {};
    return plat::UniqueFd(::accept4(fd_.get(), nullptr, nullptr, SOCK_CLOEXEC));
  }

 private:
  plat::UniqueFd fd_;
};

void writeRaw(int fd, const plat::Bytes& bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    ssize_t r = ::send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
    ASSERT_GT(r, 0) << strerror(errno);
    done += static_cast<size_t>(r);
  }
}

// One framed message from the sender: N = 1 + body length.
plat::Bytes frame(uint8_t type, const plat::Bytes& body) {
  LE le;
  le.u32(static_cast<uint32_t>(1 + body.size()));
  le.u8(type);
  le.b.insert(le.b.end(), body.begin(), body.end());
  return le.b;
}

// Exactly n bytes, or fewer when the link ends or `seconds` pass.
plat::Bytes readBytes(int fd, size_t n, double seconds = 5) {
  plat::Bytes out;
  auto deadline = Clock::now() + std::chrono::duration<double>(seconds);
  std::vector<uint8_t> chunk(64 * 1024);
  while (out.size() < n && Clock::now() < deadline) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 50) != 1) continue;
    ssize_t r = ::read(fd, chunk.data(), std::min(chunk.size(), n - out.size()));
    if (r <= 0) break;
    out.insert(out.end(), chunk.begin(), chunk.begin() + r);
  }
  return out;
}

// True when the other end is shut down or closed: a read gives 0 (or fails)
// within `seconds`.
bool seesEnd(int fd, double seconds = 5) {
  auto deadline = Clock::now() + std::chrono::duration<double>(seconds);
  uint8_t byte;
  while (Clock::now() < deadline) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 50) != 1) continue;
    ssize_t r = ::read(fd, &byte, 1);
    if (r <= 0) return true;
  }
  return false;
}

// What the link's callbacks saw, as text, in order.
class Recorder {
 public:
  // Notifies under the lock, so a waiter that wakes may destroy the recorder.
  void add(std::string event) {
    std::lock_guard g(mutex_);
    events_.push_back(std::move(event));
    cv_.notify_all();
  }
  bool waitFor(const std::string& event, double seconds = 5) {
    std::unique_lock lock(mutex_);
    return cv_.wait_for(lock, std::chrono::duration<double>(seconds), [&] {
      return std::find(events_.begin(), events_.end(), event) != events_.end();
    });
  }
  std::vector<std::string> events() const {
    std::lock_guard g(mutex_);
    return events_;
  }

 private:
  mutable std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<std::string> events_;
};

struct Events {
  Recorder recorder;
  std::atomic<int> closes{0};
  std::atomic<int> closesOnWq{0};
};

// Counts onClose calls and those on wq; holds the link weakly (a strong
// reference from its own callback would keep it alive for ever).
std::function<void()> closeRecorder(std::shared_ptr<Events> e, const std::shared_ptr<StreamLink>& link) {
  return [e, weak = std::weak_ptr<StreamLink>(link)] {
    auto l = weak.lock();
    if (l && l->wq().isCurrent()) ++e->closesOnWq;
    ++e->closes;
    e->recorder.add("close");
  };
}

class LinkTest : public ::testing::Test {
 protected:
  void SetUp() override {
    link = StreamLink::connect(path, 2.0);
    ASSERT_TRUE(link);
    peer = listener.accept(2.0);
    ASSERT_TRUE(peer);
  }
  void TearDown() override {
    if (link) link->finish();
  }

  // Callbacks that record into `events`, which they share: the reader may
  // still call onClose while the fixture goes away.
  void installRecorders() {
    auto e = events;
    StreamLink::Requests r;
    r.onStill = [e](uint8_t type, uint32_t revision, bool ok) {
      e->recorder.add("still " + std::to_string(type) + " " + std::to_string(revision) + " " + std::to_string(ok));
    };
    r.onAck = [e](int64_t stripe, int64_t token) {
      e->recorder.add("ack " + std::to_string(stripe) + " " + std::to_string(token));
    };
    r.onRefresh = [e](int64_t stripe) { e->recorder.add("refresh " + std::to_string(stripe)); };
    r.onKey = [e](int64_t stripe) { e->recorder.add("key " + std::to_string(stripe)); };
    r.onBitrate = [e](double bps) {
      char text[64];
      std::snprintf(text, sizeof text, "bitrate %.17g", bps);
      e->recorder.add(text);
    };
    link->installRequests(std::move(r));
    link->setOnResize([e](plat::Bytes body) {
      std::string text = "resize " + std::to_string(body.size());
      if (!body.empty()) text += " " + std::to_string(body.front()) + " " + std::to_string(body.back());
      e->recorder.add(text);
    });
    link->setOnClose(closeRecorder(events, link));
  }

  void drainWq() { link->wq().sync([] {}); }

  std::string path = (test::privateRoot() / "send.sock").string();
  Listener listener{path};
  std::shared_ptr<StreamLink> link;
  plat::UniqueFd peer;
  std::shared_ptr<Events> events = std::make_shared<Events>();
  Recorder& recorder = events->recorder;
  std::atomic<int>& closes = events->closes;
  std::atomic<int>& closesOnWq = events->closesOnWq;
};

TEST_F(LinkTest, FramesEveryMessageAsLengthTypeHeaderPayload) {
  std::atomic<int> sent{0};
  std::atomic<int> sentOffWq{0};
  auto onSent = [&] {
    if (!link->wq().isCurrent()) ++sentOffWq;
    ++sent;
  };
  link->send(LinkMsg::config, {1, 2}, {3, 4, 5}, onSent);
  link->send(LinkMsg::end, {});
  plat::Bytes header(56, 0xA1);
  plat::Bytes payload(100'000);
  for (size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<uint8_t>(i * 7);
  link->send(LinkMsg::au, header, payload, onSent);

  EXPECT_EQ(readBytes(peer.get(), 10), (plat::Bytes{6, 0, 0, 0, 3, 1, 2, 3, 4, 5}));
  EXPECT_EQ(readBytes(peer.get(), 5), (plat::Bytes{1, 0, 0, 0, 4}));
  plat::Bytes big = readBytes(peer.get(), 5 + 56 + payload.size());
  ASSERT_EQ(big.size(), 5 + 56 + payload.size());
  const uint32_t n = 1 + 56 + 100'000;
  EXPECT_EQ(big[0], n & 0xFF);
  EXPECT_EQ(big[1], (n >> 8) & 0xFF);
  EXPECT_EQ(big[2], (n >> 16) & 0xFF);
  EXPECT_EQ(big[3], 0);
  EXPECT_EQ(big[4], LinkMsg::au);
  EXPECT_TRUE(std::equal(header.begin(), header.end(), big.begin() + 5));
  EXPECT_TRUE(std::equal(payload.begin(), payload.end(), big.begin() + 61));

  drainWq();
  EXPECT_EQ(sent, 2);
  EXPECT_EQ(sentOffWq, 0);
  EXPECT_EQ(link->bytesWritten(), 10 + 5 + 5 + 56 + 100'000);
  EXPECT_EQ(link->writeErrors(), 0);
  EXPECT_FALSE(link->discarding());
}

TEST_F(LinkTest, ReaderHandlesEachRequestAsTheTableSays) {
  installRecorders();
  link->startReader();

  LE token;
  token.i64(-2);
  LE bigRate;
  bigRate.u64(uint64_t{1} << 63);
  LE rate;
  rate.u64(5'000'000);
  auto rev = [](uint32_t r) {
    LE le;
    le.u32(r);
    return le.b;
  };
  auto plus = [](plat::Bytes a, const plat::Bytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
  };
  plat::Bytes longResize(65'534);
  for (size_t i = 0; i < longResize.size(); ++i) longResize[i] = static_cast<uint8_t>(i);

  struct Case {
    const char* what;
    plat::Bytes message;
    const char* event;  // nullptr: ignored
  } cases[] = {
      {"ack N=9 too short", frame(LinkMsg::ack, plus({5}, plat::Bytes(7, 0))), nullptr},
      {"ack N=10", frame(LinkMsg::ack, plus({3}, token.b)), "ack 3 -2"},
      {"ack N=12 extra ignored", frame(LinkMsg::ack, plus(plus({4}, token.b), {9, 9})), "ack 4 -2"},
      {"refresh N=1", frame(LinkMsg::refresh, {}), "refresh 0"},
      {"refresh N=2", frame(LinkMsg::refresh, {1}), "refresh 1"},
      {"keyframe N=1", frame(LinkMsg::keyframe, {}), "key 0"},
      {"keyframe N=3", frame(LinkMsg::keyframe, {2, 8}), "key 2"},
      {"bitrate N=8 too short", frame(LinkMsg::bitrate, plat::Bytes(7, 1)), nullptr},
      {"bitrate 2^63 unsigned", frame(LinkMsg::bitrate, bigRate.b), "bitrate 9.2233720368547758e+18"},
      {"bitrate N=10 extra ignored", frame(LinkMsg::bitrate, plus(rate.b, {1})), "bitrate 5000000"},
      {"stillPull N=5", frame(LinkMsg::stillPull, rev(7)), "still 133 7 0"},
      {"stillPull N=6 ignored", frame(LinkMsg::stillPull, plus(rev(7), {1})), nullptr},
      {"stillResult ok byte 2", frame(LinkMsg::stillResult, plus(rev(8), {2})), "still 134 8 0"},
      {"stillResult ok byte 1", frame(LinkMsg::stillResult, plus(rev(9), {1})), "still 134 9 1"},
      {"stillResult N=5 ignored", frame(LinkMsg::stillResult, rev(9)), nullptr},
      {"stillArm N=5", frame(LinkMsg::stillArm, rev(0xFFFFFFFF)), "still 135 4294967295 0"},
      {"stillArm N=7 ignored", frame(LinkMsg::stillArm, plus(rev(1), {0, 0})), nullptr},
      {"unlisted 0x90 skipped", frame(0x90, {1, 2, 3}), nullptr},
      {"agent-side type skipped", frame(LinkMsg::au, plat::Bytes(20, 0)), nullptr},
      {"resize N=1", frame(LinkMsg::resize, {}), "resize 0"},
      {"N=65535 handled", frame(LinkMsg::resize, longResize), "resize 65534 0 253"},
  };
  std::vector<std::string> expected;
  for (const Case& c : cases) {
    writeRaw(peer.get(), c.message);
    if (c.event) expected.push_back(c.event);
  }
  writeRaw(peer.get(), frame(LinkMsg::keyframe, {200}));
  expected.push_back("key 200");

  ASSERT_TRUE(recorder.waitFor("key 200"));
  EXPECT_EQ(recorder.events(), expected);
  EXPECT_EQ(closes, 0);
}

TEST_F(LinkTest, RequestsRunOnTheReaderThreadAndAreReplacedWhole) {
  Recorder other;
  std::atomic<bool> onTestThread{false};
  const auto testThread = std::this_thread::get_id();
  StreamLink::Requests first;
  first.onKey = [&](int64_t s) {
    if (std::this_thread::get_id() == testThread) onTestThread = true;
    recorder.add("first " + std::to_string(s));
  };
  first.onRefresh = [&](int64_t) { recorder.add("first refresh"); };
  link->installRequests(first);
  link->startReader();
  writeRaw(peer.get(), frame(LinkMsg::keyframe, {1}));
  ASSERT_TRUE(recorder.waitFor("first 1"));

  StreamLink::Requests second;
  second.onKey = [&](int64_t s) { other.add("second " + std::to_string(s)); };
  link->installRequests(second);
  EXPECT_FALSE(link->requests().onRefresh);  // replaced as a whole
  writeRaw(peer.get(), frame(LinkMsg::refresh, {}));
  writeRaw(peer.get(), frame(LinkMsg::keyframe, {2}));
  ASSERT_TRUE(other.waitFor("second 2"));
  EXPECT_EQ(recorder.events(), std::vector<std::string>{"first 1"});
  EXPECT_FALSE(onTestThread);
}

// Each way the reader's input can end: onClose once, from the reader, and
// nothing after it is handled.
TEST(LinkReaderEndTest, MalformedLengthEndOfStreamOrCutMessageEndTheReader) {
  struct Case {
    const char* what;
    plat::Bytes bytes;  // then a valid keyframe request, unless the peer closes
    bool closePeer;
  } cases[] = {
      {"N = 0", {0, 0, 0, 0}, false},
      {"N = 65536", {0, 0, 1, 0, LinkMsg::keyframe}, false},
      {"N = 4294967295", {0xFF, 0xFF, 0xFF, 0xFF}, false},
      {"end of stream", {}, true},
      {"cut message", {10, 0, 0, 0, LinkMsg::ack, 1, 2}, true},
      {"cut length", {10, 0}, true},
  };
  int index = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::string path = (test::privateRoot() / ("end" + std::to_string(index++) + ".sock")).string();
    Listener listener(path);
    auto link = StreamLink::connect(path, 2.0);
    ASSERT_TRUE(link);
    plat::UniqueFd peer = listener.accept(2.0);
    ASSERT_TRUE(peer);

    auto events = std::make_shared<Events>();
    StreamLink::Requests r;
    r.onKey = [events](int64_t s) { events->recorder.add("key " + std::to_string(s)); };
    r.onAck = [events](int64_t, int64_t) { events->recorder.add("ack"); };
    link->installRequests(r);
    link->setOnClose(closeRecorder(events, link));
    link->startReader();
    Recorder& recorder = events->recorder;

    writeRaw(peer.get(), c.bytes);
    if (c.closePeer) {
      peer.reset();
    } else {
      writeRaw(peer.get(), frame(LinkMsg::keyframe, {3}));
    }
    ASSERT_TRUE(recorder.waitFor("close"));
    // The reader has ended; a second onClose would come from it at once.
    // 100 ms is generous for a thread that has nothing left to do.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(events->closes, 1);
    EXPECT_EQ(events->closesOnWq, 0);
    EXPECT_EQ(recorder.events(), std::vector<std::string>{"close"});
    link->finish();
  }
}

TEST_F(LinkTest, FinishShutsTheSocketEndsTheReaderAndDropsLaterSends) {
  installRecorders();
  link->startReader();
  link->finish();
  EXPECT_TRUE(seesEnd(peer.get()));
  ASSERT_TRUE(recorder.waitFor("close"));  // the reader's input ended
  std::atomic<int> sent{0};
  link->send(LinkMsg::config, {1}, {}, [&] { ++sent; });
  drainWq();
  EXPECT_EQ(sent, 0);
  EXPECT_EQ(link->writeErrors(), 0);  // dropped, not failed
  EXPECT_EQ(closes, 1);
  link->finish();  // a second finish does nothing
}

TEST_F(LinkTest, WriteToAGoneSenderFailsOnceWithoutSigpipe) {
  // The products ignore SIGPIPE, and so does the test main: restore the
  // default so that a send without MSG_NOSIGNAL would kill this process.
  std::signal(SIGPIPE, SIG_DFL);
  installRecorders();
  peer.reset();
  std::atomic<int> sent{0};
  link->send(LinkMsg::config, {1, 2, 3}, {}, [&] { ++sent; });
  link->send(LinkMsg::config, {1, 2, 3}, {4}, [&] { ++sent; });
  drainWq();
  EXPECT_EQ(link->writeErrors(), 1);
  EXPECT_EQ(sent, 0);
  EXPECT_EQ(closes, 1);
  EXPECT_EQ(closesOnWq, 1);
}

TEST_F(LinkTest, StalledSenderEndsTheLinkAfterTheSendTimeout) {
  installRecorders();  // no reader: its end of input would be a second onClose
  std::atomic<int> sent{0};
  std::atomic<bool> sentAfterFailure{false};
  const plat::Bytes payload(1 << 20, 0x55);
  for (int i = 0; i < 64; ++i) {
    link->send(LinkMsg::au, plat::Bytes(56, 1), payload, [&] {
      if (link->writeErrors() > 0) sentAfterFailure = true;
      ++sent;
    });
  }
  auto start = Clock::now();
  drainWq();  // every write has run or been dropped
  EXPECT_EQ(link->writeErrors(), 1);
  EXPECT_LT(sent, 64);
  EXPECT_FALSE(sentAfterFailure);
  EXPECT_EQ(closes, 1);
  EXPECT_EQ(closesOnWq, 1);
  // The send buffer takes a few MiB at most; the rest stalls for 250 ms and
  // fails once. 10 s leaves room for a loaded machine.
  EXPECT_LT(secondsSince(start), 10.0);

  link->send(LinkMsg::end, {}, {}, [&] { ++sent; });
  const int before = sent;
  drainWq();
  EXPECT_EQ(sent, before);
  EXPECT_EQ(closes, 1);
}

TEST_F(LinkTest, FinishWhileWqIsBusyInterruptsThroughTheDuplicate) {
  // A block that holds wq stands for a write that is stuck: finish must not
  // wait for it beyond its 0.3 s, and must still shut the socket.
  plat::rt::Promise<bool> release;
  link->wq().async([release] { release.wait(10); });
  auto start = Clock::now();
  link->finish();
  const double took = secondsSince(start);
  EXPECT_GE(took, 0.25);  // it did wait for wq first
  EXPECT_LT(took, 2.0);   // 0.3 s plus room for a loaded machine
  EXPECT_TRUE(seesEnd(peer.get()));
  release.fulfill(true);
  std::atomic<int> sent{0};
  link->send(LinkMsg::end, {}, {}, [&] { ++sent; });
  drainWq();
  EXPECT_EQ(sent, 0);
}

TEST_F(LinkTest, FinishDuringABlockedWriteReturnsAndFailsTheWrite) {
  installRecorders();
  // The sender reads steadily, so the write makes progress (no send
  // time-out) but a 128 MiB payload keeps it busy for many seconds.
  std::atomic<bool> stopReading{false};
  std::thread trickle([&] {
    std::vector<uint8_t> chunk(64 * 1024);
    while (!stopReading) {
      pollfd p{peer.get(), POLLIN, 0};
      if (::poll(&p, 1, 20) == 1 && ::read(peer.get(), chunk.data(), chunk.size()) <= 0) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  });
  link->send(LinkMsg::au, plat::Bytes(56, 1), plat::Bytes(128 << 20, 7));
  auto deadline = Clock::now() + std::chrono::seconds(5);
  while (link->bytesWritten() < 61 && Clock::now() < deadline) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  ASSERT_GE(link->bytesWritten(), 61);  // the head is out, the payload is being written
  std::this_thread::sleep_for(std::chrono::milliseconds(50));

  auto start = Clock::now();
  link->finish();
  EXPECT_LT(secondsSince(start), 2.0);  // 0.3 s plus room for a loaded machine
  ASSERT_TRUE(recorder.waitFor("close"));
  EXPECT_EQ(link->writeErrors(), 1);
  stopReading = true;
  trickle.join();
}

TEST_F(LinkTest, DroppingTheLinkWithoutFinishStillEndsTheReader) {
  std::atomic<int> closes{0};
  link->setOnClose([&] { ++closes; });
  link->startReader();
  link.reset();
  EXPECT_TRUE(seesEnd(peer.get()));
  EXPECT_EQ(closes, 0);  // the link is gone: nobody to tell
}

// Several threads send while the sender writes requests and the requests
// are replaced: every message arrives whole and in per-thread order (a data
// race here is for TSan to find).
TEST_F(LinkTest, ConcurrentSendersAndRequestsStayConsistent) {
  std::atomic<int> keys{0};
  StreamLink::Requests r;
  r.onKey = [&](int64_t) { ++keys; };
  link->installRequests(r);
  link->startReader();

  constexpr int kThreads = 4;
  constexpr int kPerThread = 200;
  std::vector<std::thread> senders;
  for (int t = 0; t < kThreads; ++t) {
    senders.emplace_back([&, t] {
      for (int i = 0; i < kPerThread; ++i) {
        LE le;
        le.u8(static_cast<uint8_t>(t));
        le.u32(static_cast<uint32_t>(i));
        link->send(LinkMsg::config, le.b, plat::Bytes(static_cast<size_t>(i % 50), 0xEE));
      }
    });
  }
  std::thread requests([&] {
    for (int i = 0; i < 200; ++i) {
      writeRaw(peer.get(), frame(LinkMsg::keyframe, {}));
      link->installRequests(r);
      (void)link->requests();
      (void)link->bytesWritten();
    }
  });

  std::vector<int> next(kThreads, 0);
  int messages = 0;
  while (messages < kThreads * kPerThread) {
    plat::Bytes head = readBytes(peer.get(), 10);
    ASSERT_EQ(head.size(), 10u);
    const uint32_t n = head[0] | head[1] << 8 | head[2] << 16 | head[3] << 24;
    ASSERT_EQ(head[4], LinkMsg::config);
    const int t = head[5];
    const int i = head[6] | head[7] << 8 | head[8] << 16 | head[9] << 24;
    ASSERT_LT(t, kThreads);
    ASSERT_EQ(i, next[t]++);
    ASSERT_EQ(n, 1u + 5u + static_cast<uint32_t>(i % 50));
    ASSERT_EQ(readBytes(peer.get(), n - 6), plat::Bytes(n - 6, 0xEE));
    ++messages;
  }
  for (auto& s : senders) s.join();
  requests.join();
  auto deadline = Clock::now() + std::chrono::seconds(5);
  while (keys < 200 && Clock::now() < deadline) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_EQ(keys, 200);
}

TEST(LinkConnectTest, TimeoutOfZeroOrLessMakesNoAttempt) {
  std::string path = (test::privateRoot() / "zero.sock").string();
  Listener listener(path);
  for (double timeout : {0.0, -1.0, std::nan("")}) {
    int looks = 0;
    EXPECT_FALSE(StreamLink::connect(path, timeout, [&] { ++looks; return false; })) << timeout;
    EXPECT_EQ(looks, 0);
  }
  EXPECT_FALSE(listener.accept(0.05));
}

TEST(LinkConnectTest, NoListenerRetriesEvery100msUntilTheDeadline) {
  std::string path = (test::privateRoot() / "nobody.sock").string();
  int attempts = 0;
  auto start = Clock::now();
  EXPECT_FALSE(StreamLink::connect(path, 0.35, [&] { ++attempts; return false; }));
  // One look at `stopping` per attempt: 0, 0.1, 0.2 and 0.3 s on an idle
  // machine; a loaded one may oversleep and manage fewer, never more.
  EXPECT_GE(attempts, 1);
  EXPECT_LE(attempts, 4);
  EXPECT_GE(secondsSince(start), 0.35);
}

TEST(LinkConnectTest, RetriesKeepTheirPaceInACancelledTask) {
  std::string path = (test::privateRoot() / "nobody.sock").string();
  std::atomic<int> attempts{0};
  plat::rt::TaskHandle task = plat::rt::Task::detach([&] {
    while (!plat::rt::Task::isCancelled()) plat::rt::Task::sleepFor(0.01);
    EXPECT_FALSE(StreamLink::connect(path, 0.35, [&] { ++attempts; return false; }));
  });
  task.cancel();
  ASSERT_TRUE(task.join(10));
  EXPECT_GE(attempts, 1);
  EXPECT_LE(attempts, 4);
}

TEST(LinkConnectTest, StoppingAlreadyTrueGivesNoLinkAtOnce) {
  std::string path = (test::privateRoot() / "stop.sock").string();
  Listener listener(path);
  int looks = 0;
  EXPECT_FALSE(StreamLink::connect(path, 5.0, [&] { ++looks; return true; }));
  EXPECT_EQ(looks, 1);
  EXPECT_FALSE(listener.accept(0.05));  // never connected
}

TEST(LinkConnectTest, ListenerThatComesUpLateIsReached) {
  std::string path = (test::privateRoot() / "late.sock").string();
  std::thread late([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
    Listener listener(path);
    EXPECT_TRUE(listener.accept(5.0));
  });
  auto link = StreamLink::connect(path, 5.0);
  EXPECT_TRUE(link);
  late.join();
  if (link) link->finish();
}

TEST(LinkConnectTest, PathsThatDoNotFitOrNameNoFileAreRefused) {
  const std::string dir = test::privateRoot().string() + "/";
  auto pathOf = [&](size_t bytes) { return dir + std::string(bytes - dir.size(), 'p'); };
  ASSERT_LT(dir.size(), 90u);
  // Linux binds up to 107 bytes, so the long paths have real listeners: a
  // link that cut the path would reach a different one, or none.
  Listener fits(pathOf(103));
  Listener tooLong(pathOf(104));

  struct Case {
    std::string path;
    bool link;
  } cases[] = {
      {pathOf(103), true},
      {pathOf(104), false},
      {pathOf(120), false},
      {"", false},  // the abstract namespace on Linux
      {dir + std::string("a\0b", 3), false},
  };
  for (const Case& c : cases) {
    auto link = StreamLink::connect(c.path, 0.3);
    EXPECT_EQ(static_cast<bool>(link), c.link) << c.path.size();
    if (link) {
      EXPECT_TRUE(fits.accept(1.0));
      link->finish();
    }
  }
  EXPECT_FALSE(tooLong.accept(0.05));
  EXPECT_FALSE(fits.accept(0.05));  // what a cut 104-byte path would have reached
}

TEST(LinkPeerTest, OnlyTheSameUserOrRootMaySend) {
  struct Case {
    uid_t peer, own;
    bool accepted;
  } cases[] = {
      {1000, 1000, true}, {0, 1000, true}, {0, 0, true}, {1001, 1000, false}, {1000, 0, false}, {65534, 1000, false},
  };
  for (const Case& c : cases) EXPECT_EQ(linkPeerAccepted(c.peer, c.own), c.accepted) << c.peer << " " << c.own;
}

}  // namespace
}  // namespace pelio
