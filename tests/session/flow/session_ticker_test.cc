// The ticker: ticks keep coming while it runs, and stopping it is prompt
// even in the middle of a long period.

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <thread>

#include "session/event_stream.h"
#include "session/session_ticker.h"
#include "tests/support/test_time.h"

namespace pelio {
namespace {

TEST(SessionTickerTest, TicksUntilStoppedAndNotAfter) {
  auto events = std::make_shared<EventStream>();
  SessionTicker ticker;
  ticker.start(events, 0.05);
  int ticks = 0;
  // Ten ticks of 50 ms; the bound leaves room for a loaded machine.
  auto start = test::SteadyClock::now();
  while (ticks < 10 && test::secondsSince(start) < 10) {
    auto e = events->next();
    ASSERT_TRUE(e.has_value());
    EXPECT_FALSE(e->resize.has_value());
    ++ticks;
  }
  EXPECT_EQ(ticks, 10);
  ticker.stop();
  // Whatever was queued before the stop comes first; after the marker, nothing.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  events->put(plat::Bytes{1});
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  events->finish();
  std::optional<SessionEvent> last;
  while (auto e = events->next()) last = e;
  ASSERT_TRUE(last.has_value());
  EXPECT_EQ(last->resize, plat::Bytes{1});
}

TEST(SessionTickerTest, StopDoesNotWaitForThePeriod) {
  auto events = std::make_shared<EventStream>();
  SessionTicker ticker;
  ticker.start(events, 60);
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  auto start = test::SteadyClock::now();
  ticker.stop();
  EXPECT_LT(test::secondsSince(start), 10.0);
  ticker.stop();  // again: nothing
}

TEST(SessionTickerTest, NeverStartedStopsAtOnce) {
  SessionTicker ticker;
  ticker.stop();
}

}  // namespace
}  // namespace pelio
