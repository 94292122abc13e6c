// The session's event stream: resize bodies and ticks come out in the order
// they went in, nothing gets in after the finish, and a consumer waiting for
// the next element is woken by a put or a finish from another thread.

#include "session/event_stream.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <vector>

namespace pelio {
namespace {

using namespace std::chrono_literals;

plat::Bytes body(std::string_view s) { return plat::Bytes(s.begin(), s.end()); }

// What one element stands for, for comparing whole sequences: "tick" or the body's text.
std::string name(const SessionEvent& e) {
  return e.resize ? std::string(e.resize->begin(), e.resize->end()) : "tick";
}

std::vector<std::string> drain(EventStream& events) {
  std::vector<std::string> out;
  while (auto e = events.next()) out.push_back(name(*e));
  return out;
}

// Generous: a consumer that is woken comes back in microseconds; this only
// keeps a broken wake-up from hanging the case until ctest's timeout.
constexpr auto kWakeBound = 30s;

TEST(EventStreamTest, KeepsOrderWithTicksAndBodiesInterleaved) {
  EventStream events;
  events.put(std::nullopt);
  events.put(body("a"));
  events.put(std::nullopt);
  events.put(std::nullopt);
  events.put(body("b"));
  events.put(body(""));
  events.finish();
  // An empty body is a resize request, not a tick.
  EXPECT_EQ(drain(events), (std::vector<std::string>{"tick", "a", "tick", "tick", "b", ""}));
}

TEST(EventStreamTest, HandsOutWhatCameBeforeTheFinishAndDropsLaterPuts) {
  EventStream events;
  events.put(body("before"));
  events.finish();
  events.put(body("after"));
  events.put(std::nullopt);
  events.finish();
  EXPECT_EQ(drain(events), (std::vector<std::string>{"before"}));
  // Once ended, it stays ended.
  EXPECT_FALSE(events.next().has_value());
  events.put(body("later"));
  EXPECT_FALSE(events.next().has_value());
}

TEST(EventStreamTest, FinishTwiceOnAnEmptyStreamEndsIt) {
  EventStream events;
  events.finish();
  events.finish();
  EXPECT_FALSE(events.next().has_value());
}

// Each wake-up case lets the consumer reach its wait first when it can: the
// short pause gives it the time, and a consumer that has not got there yet
// still gets the right answer, so the pause is a chance, not a condition.
class EventStreamWakeTest : public ::testing::Test {
 protected:
  void startConsumer() {
    consumer_ = std::async(std::launch::async, [this] {
      waiting_.store(true, std::memory_order_release);
      return events_.next();
    });
    while (!waiting_.load(std::memory_order_acquire)) std::this_thread::yield();
    std::this_thread::sleep_for(20ms);
  }

  std::optional<SessionEvent> result() {
    if (consumer_.wait_for(kWakeBound) != std::future_status::ready) {
      ADD_FAILURE() << "the waiting consumer was not woken";
      // Let the consumer go so the case can end.
      events_.finish();
    }
    return consumer_.get();
  }

  EventStream events_;
  std::atomic<bool> waiting_{false};
  std::future<std::optional<SessionEvent>> consumer_;
};

TEST_F(EventStreamWakeTest, APutFromAnotherThreadWakesTheConsumer) {
  startConsumer();
  std::thread([this] { events_.put(body("resize")); }).join();
  std::optional<SessionEvent> e = result();
  ASSERT_TRUE(e.has_value());
  EXPECT_EQ(name(*e), "resize");
}

TEST_F(EventStreamWakeTest, ATickFromAnotherThreadWakesTheConsumer) {
  startConsumer();
  std::thread([this] { events_.put(std::nullopt); }).join();
  std::optional<SessionEvent> e = result();
  ASSERT_TRUE(e.has_value());
  EXPECT_FALSE(e->resize.has_value());
}

TEST_F(EventStreamWakeTest, AFinishFromAnotherThreadEndsTheWait) {
  startConsumer();
  std::thread([this] { events_.finish(); }).join();
  EXPECT_FALSE(result().has_value());
}

// The link's reader, its write queue's close and the ticker all put at once
// while the loop takes: nothing is lost or duplicated, each producer's
// elements keep their order, and the finish (which may come from two
// threads) ends the stream after everything put before it.
TEST(EventStreamTest, ManyProducersOneConsumer) {
  constexpr int kProducers = 4;
  constexpr int kEach = 2000;
  EventStream events;
  std::vector<std::vector<int>> seen(kProducers);
  int ticks = 0;
  std::thread consumer([&] {
    while (auto e = events.next()) {
      if (!e->resize) {
        ++ticks;
        continue;
      }
      std::string s(e->resize->begin(), e->resize->end());
      size_t colon = s.find(':');
      seen[std::stoi(s.substr(0, colon))].push_back(std::stoi(s.substr(colon + 1)));
    }
  });
  std::vector<std::thread> producers;
  for (int p = 0; p < kProducers; ++p)
    producers.emplace_back([&events, p] {
      for (int i = 0; i < kEach; ++i) {
        events.put(body(std::to_string(p) + ":" + std::to_string(i)));
        if (i % 10 == 0) events.put(std::nullopt);
      }
    });
  for (std::thread& t : producers) t.join();
  std::thread closeA([&] { events.finish(); });
  std::thread closeB([&] { events.finish(); });
  closeA.join();
  closeB.join();
  consumer.join();
  EXPECT_EQ(ticks, kProducers * (kEach / 10));
  for (int p = 0; p < kProducers; ++p) {
    ASSERT_EQ(seen[p].size(), static_cast<size_t>(kEach)) << "producer " << p;
    for (int i = 0; i < kEach; ++i) ASSERT_EQ(seen[p][i], i) << "producer " << p;
  }
}

}  // namespace
}  // namespace pelio
