/*
 * Runs a Feed against a loopback HostPeer and checks connecting, retrying, message framing,
 * sending and log lines. Events turns the feed's three callbacks into counters and a message list
 * behind one mutex, and tests wait on its condition variable for a change. FeedSession begins with
 * one connection already reported on both sides, so its tests count on from connects == 1. Many
 * time limits rest on the feed's pause of about a second between attempts, so a change to that
 * pause affects them.
 */
#include "camera/feed.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <dirent.h>
#include <fcntl.h>
#include <fstream>
#include <mutex>

#include "camera/wire.h"
#include "peers/host/host_peer.h"
#include "platform/oslog/logger.h"
#include "tests/camera/test_ports.h"

namespace pelio::camera {
namespace {

using namespace std::chrono_literals;
using peers::HostPeer;

// Records the feed's callbacks.
struct Events {
  // Guards the counters and the list below, which the callbacks change on the feed's side while
  // the test thread reads them.
  std::mutex mutex;
  std::condition_variable changed;
  int connects = 0;
  int disconnects = 0;
  std::vector<std::pair<uint8_t, plat::Bytes>> messages;

  // The callbacks capture this, so the Events object must outlive the Feed. The tests declare
  // Events first, which makes the feed go first on destruction.
  std::unique_ptr<Feed> makeFeed(uint16_t port) {
    return std::make_unique<Feed>(
        port,
        [this] {
          std::lock_guard<std::mutex> lock(mutex);
          ++connects;
          changed.notify_all();
        },
        [this](uint8_t type, plat::Bytes body) {
          std::lock_guard<std::mutex> lock(mutex);
          messages.emplace_back(type, std::move(body));
          changed.notify_all();
        },
        [this] {
          std::lock_guard<std::mutex> lock(mutex);
          ++disconnects;
          changed.notify_all();
        });
  }
  // A reading of the counts while the feed thread may still change them.
  int connectCount() {
    std::lock_guard<std::mutex> lock(mutex);
    return connects;
  }
  int disconnectCount() {
    std::lock_guard<std::mutex> lock(mutex);
    return disconnects;
  }
  size_t messageCount() {
    std::lock_guard<std::mutex> lock(mutex);
    return messages.size();
  }
  // The predicate runs with the mutex held, so it must read the fields directly; calling
  // connectCount() or its siblings inside it would lock the same non-recursive mutex twice. A
  // condition that already holds returns at once, and a time-out returns the predicate's last
  // value.
  template <class Pred>
  bool waitUntil(Pred pred, std::chrono::milliseconds timeout = 3000ms) {
    std::unique_lock<std::mutex> lock(mutex);
    return changed.wait_for(lock, timeout, pred);
  }
};

constexpr const char* kRefused =
    "host not reachable on 127.0.0.1:%u: Connection refused; retrying every second";

std::string refusedLine(uint16_t port) {
  // The longest result, with a five-digit port, is 80 characters, so 128 bytes hold it without
  // cutting.
  char text[128];
  std::snprintf(text, sizeof text, kRefused, port);
  return text;
}

TEST(Feed, ConnectsRetriesAndLogsEachErrorOnce) {
  plat::oslog::CaptureSink log;
  uint16_t port = test::freePort();
  Events events;
  auto feed = events.makeFeed(port);
  feed->start();
  // Attempts fall at about 0, 1 and 2 seconds and fail alike, yet the line must appear once.
  std::this_thread::sleep_for(2200ms);  // three refused attempts
  EXPECT_EQ(log.count(refusedLine(port)), 1u);
  EXPECT_EQ(events.connectCount(), 0);

  HostPeer host(port);
  ASSERT_TRUE(host.listening());
  // The next attempt is at most about a second away, so 1500 ms covers it.
  ASSERT_TRUE(events.waitUntil([&] { return events.connects == 1; }, 1500ms));
  EXPECT_EQ(log.count("connected to the host"), 1u);

  // The listener has to go before the connection does; otherwise the feed could reconnect to it
  // and the second refusal would never come.
  host.stopListening();
  host.disconnect();
  ASSERT_TRUE(events.waitUntil([&] { return events.disconnects == 1; }));
  EXPECT_EQ(log.count("host connection closed"), 1u);
  // The first failure after a disconnection is logged again.
  std::this_thread::sleep_for(1300ms);
  // The sink's count is cumulative: one line from before the connection and one from after it.
  EXPECT_EQ(log.count(refusedLine(port)), 2u);
}

class FeedSession : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(host.listening());
    feed = events.makeFeed(host.port());
    feed->start();
    // Both ends are awaited because the host can accept before the feed has run its connect
    // callback.
    ASSERT_TRUE(host.waitForConnections(1, 2000ms));
    ASSERT_TRUE(events.waitUntil([&] { return events.connects == 1; }));
  }
  HostPeer host;
  Events events;
  // Declared last so that it is destroyed first, while the Events its callbacks point to still
  // exists.
  std::unique_ptr<Feed> feed;
};

TEST_F(FeedSession, DeliversWholeMessagesIncludingEmptyBodies) {
  // The four length bytes are big-endian and count the type byte as well as the body, so a length
  // of 1 means a type with an empty body.
  ASSERT_TRUE(host.sendRaw(plat::Bytes{0, 0, 0, 1, Wire::statsReq}));
  // With its type byte this message is 70001 long, 0x00011171, which needs more than the two low
  // length bytes.
  ASSERT_TRUE(host.sendMessage(Wire::frame, plat::Bytes(70000, 5)));
  ASSERT_TRUE(events.waitUntil([&] { return events.messages.size() == 2; }));
  EXPECT_EQ(events.messages[0].first, Wire::statsReq);
  EXPECT_TRUE(events.messages[0].second.empty());
  EXPECT_EQ(events.messages[1].second, plat::Bytes(70000, 5));
}

TEST_F(FeedSession, SendsFramedMessagesToTheHost) {
  // Feed::send takes bytes that already carry their header, which Wire::message adds; the host's
  // copy of the body comes back without it.
  feed->send(Wire::message(Wire::snapshot, plat::Bytes{1, 2, 3}));
  ASSERT_TRUE(host.waitForCount(Wire::snapshot, 1, 2000ms));
  EXPECT_EQ(host.messages(Wire::snapshot)[0].body, (plat::Bytes{1, 2, 3}));
}

TEST_F(FeedSession, PartialMessageThenCloseIsNotDeliveredAndReconnects) {
  plat::oslog::CaptureSink log;
  // The header announces 0x1000 = 4096 bytes, but only the type and three body bytes follow, so
  // the message is still incomplete when the host closes.
  ASSERT_TRUE(host.sendRaw(plat::Bytes{0, 0, 0x10, 0, Wire::frame, 1, 2, 3}));
  host.disconnect();
  ASSERT_TRUE(events.waitUntil([&] { return events.disconnects == 1; }));
  EXPECT_EQ(events.messageCount(), 0u);
  EXPECT_EQ(log.count("host connection closed"), 1u);
  auto gone = std::chrono::steady_clock::now();
  ASSERT_TRUE(events.waitUntil([&] { return events.connects == 2; }, 2500ms));
  // The bound is a little under one second because the clock is read only after the disconnection
  // was noticed, when part of the pause may be over.
  EXPECT_GE(std::chrono::steady_clock::now() - gone, 900ms);
}

TEST_F(FeedSession, BadLengthsEndTheConnection) {
  struct Case {
    plat::Bytes head;
    const char* line;
  };
  // Zero leaves no room for the type byte. 0x01000001 is 16777217, one above the largest accepted
  // length. 0xFFFFFFFF would turn negative if it were read as a signed 32-bit number.
  const Case cases[] = {
      {{0, 0, 0, 0, 19}, "bad message length 0: closing"},
      {{0x01, 0x00, 0x00, 0x01, 16}, "bad message length 16777217: closing"},
      {{0xFF, 0xFF, 0xFF, 0xFF, 16}, "bad message length 4294967295: closing"},
  };
  int expected = 0;
  for (const Case& c : cases) {
    plat::oslog::CaptureSink log;
    // The fixture's connection is the first, and each bad header costs one, so round k needs
    // connection k + 1 before it can send.
    ASSERT_TRUE(host.waitForConnections(expected + 1, 3000ms));
    ASSERT_TRUE(host.sendRaw(c.head));
    ++expected;
    ASSERT_TRUE(events.waitUntil([&] { return events.disconnects == expected; }));
    EXPECT_EQ(log.count(c.line), 1u) << c.line;
  }
  EXPECT_EQ(events.messageCount(), 0u);
}

TEST_F(FeedSession, LargestLengthIsAccepted) {
  // With the type byte the length is 16777216 (0x01000000), exactly one below the smallest
  // oversized value refused in the test above.
  plat::Bytes body(16'777'215, 0x5A);
  ASSERT_TRUE(host.sendMessage(Wire::frame, body));
  ASSERT_TRUE(events.waitUntil([&] { return events.messages.size() == 1; }, 4000ms));
  EXPECT_EQ(events.messages[0].second.size(), body.size());
  EXPECT_EQ(events.disconnectCount(), 0);
}

TEST_F(FeedSession, HostThatStopsReadingTimesOutTheWriterAndReconnects) {
  host.setReading(false);
  // At 1 MiB a send, the loop below offers at most 64 MiB and stops there even if no disconnection
  // is reported.
  plat::Bytes chunk = Wire::message(Wire::snapshot, plat::Bytes(1 << 20, 1));
  auto start = std::chrono::steady_clock::now();
  // Loopback buffers take a few megabytes; after that a write waits at most
  // the send time-out, fails, and shuts the socket down.
  for (int i = 0; i < 64 && events.disconnectCount() == 0; ++i) feed->send(chunk);
  auto took = std::chrono::steady_clock::now() - start;
  EXPECT_LT(took, 2500ms);
  // The callback may run a little after the failed send returns, so the count is awaited here and
  // not assumed from the loop's end.
  ASSERT_TRUE(events.waitUntil([&] { return events.disconnects == 1; }));
  host.setReading(true);
  ASSERT_TRUE(events.waitUntil([&] { return events.connects == 2; }));
}

TEST(Feed, SendWhileNotConnectedIsDroppedSilently) {
  plat::oslog::CaptureSink log;
  uint16_t port = test::freePort();
  Events events;
  auto feed = events.makeFeed(port);
  plat::Bytes lost = Wire::message(Wire::stats, plat::Bytes{'l', 'o', 's', 't'});
  feed->send(lost);  // before start: no socket at all
  feed->start();
  feed->send(lost);  // started, nobody listening
  std::this_thread::sleep_for(100ms);
  // Searching for the bare word catches a log line about the dropped message whatever its wording.
  EXPECT_EQ(log.countContaining("stats"), 0u);
  // Nothing was kept for later: a host that comes afterwards gets only what
  // is sent once it is connected.
  HostPeer host(port);
  ASSERT_TRUE(host.listening());
  ASSERT_TRUE(events.waitUntil([&] { return events.connects == 1; }, 2500ms));
  // This later message acts as a marker: anything the feed had kept would show up at the host
  // beside it.
  feed->send(Wire::message(Wire::state, plat::Bytes{'n', 'e', 'w'}));
  ASSERT_TRUE(host.waitForCount(Wire::state, 1, 2000ms));
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(host.count(Wire::stats), 0u);
  ASSERT_EQ(host.allMessages().size(), 1u);
  EXPECT_EQ(host.allMessages()[0].type, Wire::state);
}

// A reply stamped with one connection never goes out on the next.
TEST_F(FeedSession, RepliesGoOnlyToTheirOwnConnection) {
  uint64_t first = feed->generation();
  EXPECT_NE(first, 0u);
  host.disconnect();
  ASSERT_TRUE(events.waitUntil([&] { return events.connects == 2; }));
  // Read only after the second connect callback, so that it names the new connection and not the
  // closed one.
  uint64_t second = feed->generation();
  EXPECT_NE(second, first);
  // The stale stamp and 0 must both be dropped. The state message goes last on the live
  // connection, so its arrival shows that the two earlier calls have been dealt with.
  feed->sendOn(first, Wire::message(Wire::stats, {}));
  feed->sendOn(0, Wire::message(Wire::stats, {}));
  feed->sendOn(second, Wire::message(Wire::state, {}));
  ASSERT_TRUE(host.waitForCount(Wire::state, 1, 2000ms));
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(host.count(Wire::stats), 0u);
}

TEST(Feed, ThreadNameIsCutToTheKernelLimit) {
  Feed feed(test::freePort(), [] {}, [](uint8_t, plat::Bytes) {}, [] {});
  feed.start();
  std::this_thread::sleep_for(100ms);
  bool found = false;
  if (DIR* dir = opendir("/proc/self/task")) {
    while (dirent* e = readdir(dir)) {
      // Linux keeps at most 15 characters of a thread's name, and "pelio-camera-fe" is exactly 15.
      // An entry whose comm file cannot be opened, such as a thread that has just ended, fails in
      // getline and is passed over.
      std::ifstream comm(std::string("/proc/self/task/") + e->d_name + "/comm");
      std::string name;
      if (std::getline(comm, name) && name == "pelio-camera-fe") found = true;
    }
    closedir(dir);
  }
  EXPECT_TRUE(found);
}

// A listener run by another user could impersonate the host; the feed only
// keeps connections to listeners of its own user or root.
TEST(Feed, ListenerOfAnotherUserIsRefused) {
  if (::getuid() != 0) GTEST_SKIP() << "needs root to listen as another user";
  uint16_t port = test::freePort();
  // The child writes one byte here once it is listening, so the feed cannot start early and meet a
  // plain refusal instead.
  int ready[2];
  ASSERT_EQ(::pipe2(ready, O_CLOEXEC), 0);
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // The group is changed first, because after setuid the process no longer has the right to
    // change it.
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) _exit(1);
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 4) != 0) {
      _exit(2);
    }
    char one = 1;
    if (::write(ready[1], &one, 1) != 1) _exit(3);
    // The child never calls accept, but the kernel completes connections into the listen backlog,
    // so the feed's connect succeeds and the owner check is what has to turn it away.
    for (;;) ::pause();
  }
  ::close(ready[1]);
  char byte = 0;
  // With the parent's write end closed, a child that exits early causes end of file: read returns
  // 0 and the assertion fails instead of blocking.
  ASSERT_EQ(::read(ready[0], &byte, 1), 1);
  ::close(ready[0]);

  plat::oslog::CaptureSink log;
  Events events;
  auto feed = events.makeFeed(port);
  feed->start();
  std::this_thread::sleep_for(1500ms);  // two attempts
  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);
  EXPECT_EQ(events.connectCount(), 0);
  char line[160];
  std::snprintf(line, sizeof line,
                "host on 127.0.0.1:%u not trusted: host socket owned by uid 65534; "
                "retrying every second",
                port);
  // Two attempts give one line, by the same once-per-error rule as a refused connection.
  EXPECT_EQ(log.count(line), 1u);
}

}  // namespace
}  // namespace pelio::camera
