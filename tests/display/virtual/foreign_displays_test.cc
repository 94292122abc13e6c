// Foreign displays of this system: which count, the bounded wait for them
// to go, and the report when they stay.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>

#include "display/virtual_display.h"
#include "platform/desktop/desktop_admin.h"
#include "tests/display/virtual/vd_test_log.h"

namespace pelio {
namespace {

using test::agentLogText;
using test::logCount;

using Clock = std::chrono::steady_clock;
using Ids = std::vector<uint32_t>;
// Each case logs into directories of its own, never the user's.
using ForeignDisplays = test::AgentLogTest;

TEST_F(ForeignDisplays, ForeignIDsTable) {
  struct Case {
    Ids online;
    std::set<uint32_t> owned;
    Ids pelio;  // the ids the predicate holds for
    Ids want;
  };
  const Case cases[] = {
      {{1, 2, 3}, {2}, {2, 3}, {3}},
      {{}, {}, {1}, {}},
      {{5, 3, 4}, {}, {3, 4, 5}, {5, 3, 4}},  // list order, not id order
      {{5, 6}, {5, 6}, {5, 6}, {}},
      {{7, 8}, {}, {}, {}},
  };
  for (const Case& c : cases) {
    Ids asked;
    auto isPelio = [&](uint32_t id) {
      asked.push_back(id);
      return std::find(c.pelio.begin(), c.pelio.end(), id) != c.pelio.end();
    };
    EXPECT_EQ(VirtualDisplay::foreignIDs(c.online, c.owned, isPelio), c.want);
    for (uint32_t id : asked) EXPECT_FALSE(c.owned.contains(id)) << "asked about owned id " << id;
  }
}

TEST_F(ForeignDisplays, OnlyDisplaysOfThisSystemThatThisProcessDidNotMake) {
  uint32_t foreign = plat::desk::admin::addForeignVirtual(kPelioVendor, kPelioProduct, 2, std::nullopt);
  uint32_t otherMaker = plat::desk::admin::addForeignVirtual(kPelioVendor, 0x1234, 1, std::nullopt);
  uint32_t otherVendor = plat::desk::admin::addForeignVirtual(0x1234, kPelioProduct, 1, std::nullopt);
  ASSERT_NE(foreign, 0u);
  ASSERT_NE(otherMaker, 0u);
  ASSERT_NE(otherVendor, 0u);
  EXPECT_EQ(VirtualDisplay::foreignDisplays(), Ids{foreign});
  // Once it stops being there, no display of this system is foreign,
  // including one this process makes.
  ASSERT_TRUE(plat::desk::admin::terminateVirtual(foreign));
  auto ours = VirtualDisplay::create(VDConfig());
  ASSERT_TRUE(ours);
  EXPECT_EQ(VirtualDisplay::foreignDisplays(), Ids{});
}

TEST_F(ForeignDisplays, WaitTable) {
  struct Case {
    const char* name;
    int emptyFromCall;  // 0 = never
    double timeout;
    int wantCalls;      // -1: as many as the limit allows
    int wantWakes;
    bool wantEmpty;
  };
  const Case cases[] = {
      {"nothing foreign", 1, 3.0, 1, 0, true},
      {"empties on the third list", 3, 3.0, 3, 1, true},
      {"never empties", 0, 0.2, -1, 1, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    int calls = 0, wakes = 0;
    auto list = [&] {
      ++calls;
      return c.emptyFromCall != 0 && calls >= c.emptyFromCall ? Ids{} : Ids{5, 6};
    };
    auto start = Clock::now();
    Ids left = VirtualDisplay::waitForForeignDisplays(c.timeout, list, [&] {
      ++wakes;
      return true;
    });
    double took = std::chrono::duration<double>(Clock::now() - start).count();
    EXPECT_EQ(left.empty(), c.wantEmpty);
    if (!c.wantEmpty) {
      EXPECT_EQ(left, (Ids{5, 6}));
    }
    EXPECT_EQ(wakes, c.wantWakes);
    if (c.wantCalls >= 0) {
      EXPECT_EQ(calls, c.wantCalls);
      EXPECT_GE(took, (c.wantCalls - 1) * 0.05 * 0.98);  // one 50 ms sleep before each later list
    } else {
      EXPECT_GE(took, c.timeout * 0.98);
      EXPECT_GE(calls, 2);
      EXPECT_LE(calls, 6);  // at most one list per 50 ms step within 0.2 s
    }
  }
}

class LeftoverFailureTest : public test::AgentLogTest {};

TEST_F(LeftoverFailureTest, ReportsAndLogsTheIds) {
  plat::Dict r = VirtualDisplay::leftoverFailure({5, 6});
  const std::string error =
      "macOS kept 2 invisible Pelio screens from an earlier session. Restart the Mac to clear them.";
  EXPECT_EQ(r, (plat::Dict{{"failure", "leftover_displays"}, {"leftover_displays", 2}, {"error", error}}));
  EXPECT_EQ(logCount(error + " ids=[5, 6]\n"), 1) << agentLogText();
}

}  // namespace
}  // namespace pelio
