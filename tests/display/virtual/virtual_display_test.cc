// The virtual display's life: the serial it leases, what refuses its
// creation, its one release, resize, the wanted-mode test and the log lines
// that tell each road apart.

#include "display/virtual_display.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "agent/json_output.h"
#include "display/display_awake.h"
#include "platform/core/knob.h"
#include "platform/desktop/desktop_admin.h"
#include "platform/desktop/displays.h"
#include "tests/display/virtual/vd_test_log.h"
#include "tests/support/test_time.h"

namespace pelio {
namespace {

using test::agentLogText;
using test::logCount;

using Clock = std::chrono::steady_clock;
using test::eventually;
using test::secondsSince;

// The base class gives each test its own agent directories, so the exact log counts below cover
// only what that one test caused to be logged.
class VirtualDisplayTest : public test::AgentLogTest {};

// The choice depends on the two sets and the flag alone, so no display is created here. With the
// reserves open, the answer is the lowest of serials 1 to 4 found in neither set: online {1} and
// retiring {2} give 3, while {1, 3} and {2, 4} together use up the pool and give nothing. With the
// reserves closed, the answer is serial 1 or nothing.
TEST(VirtualDisplaySerials, ChoiceTable) {
  struct Case {
    std::set<uint32_t> online, retiring;
    bool reserves;
    std::optional<uint32_t> want;
  };
  const Case cases[] = {
      {{}, {}, false, 1},
      {{}, {}, true, 1},
      {{1}, {}, false, std::nullopt},  // before the deadline only serial 1 is offered
      {{}, {1}, false, std::nullopt},
      {{1}, {}, true, 2},
      {{}, {1}, true, 2},
      {{1}, {2}, true, 3},
      {{1, 2, 3}, {}, true, 4},
      {{1, 3}, {2, 4}, true, std::nullopt},
      {{2, 3, 4}, {}, false, 1},  // reserves in use do not stop serial 1
      {{7}, {}, false, 1},         // serials outside the pool are nobody's
  };
  for (const Case& c : cases) {
    EXPECT_EQ(VirtualDisplay::availableSerial(c.online, c.retiring, c.reserves), c.want)
        << "online " << c.online.size() << " retiring " << c.retiring.size() << " reserves " << c.reserves;
  }
}

TEST_F(VirtualDisplayTest, DefaultCreationDescribesItselfAndCarriesTheIdentity) {
  auto vd = VirtualDisplay::create(VDConfig());
  ASSERT_TRUE(vd);
  uint32_t id = vd->id();
  ASSERT_NE(id, 0u);
  EXPECT_EQ(vd->serial(), 1u);
  EXPECT_TRUE(vd->applied());
  EXPECT_EQ(VirtualDisplay::live(), vd);
  EXPECT_EQ(plat::desk::vendorNumber(id), 0x5045u);
  EXPECT_EQ(plat::desk::modelNumber(id), 0x5350u);
  EXPECT_EQ(plat::desk::serialNumber(id), 1u);
  EXPECT_EQ(plat::desk::displayName(id), "Pelio Spike VD");
  EXPECT_TRUE(VirtualDisplay::isPelio(id));
  EXPECT_FALSE(VirtualDisplay::isPelio(1));  // the built-in display
  // One assertion is held per display, from creation until the display has gone. Later tests use
  // this count to find assertions that a failed creation left behind.
  EXPECT_EQ(DisplayAwake::activeCount(), 1);
  // The whole line is matched, configuration included, so a changed default, key order or number
  // format fails here. The log text is printed on failure to show what was written instead.
  EXPECT_EQ(logCount("virtual display " + std::to_string(id) +
                     " created serial=1, applySettings=true, cfg="
                     "{\"hiDPI\":1,\"maxPixels\":[3024,1890],\"modes\":[[1512,945,120]],"
                     "\"name\":\"Pelio Spike VD\",\"wantHz\":120,\"wantPixels\":[3024,1890],"
                     "\"wantPoints\":[1512,945]}, default refreshDeadline=0.0"),
            1)
      << agentLogText();
}

TEST_F(VirtualDisplayTest, SerialIsSetWithoutTheNewerSetter) {
  plat::knob::set("desk.vd.serialSetter", "absent");
  VDConfig config;
  config.refreshDeadline = 0.25;
  auto vd = VirtualDisplay::create(config);
  ASSERT_TRUE(vd);
  EXPECT_EQ(plat::desk::serialNumber(vd->id()), 1u);
  // A deadline that was set appears as a key inside the logged configuration. The default one is
  // reported after the JSON instead, as the previous test expects.
  EXPECT_EQ(logCount("\"refreshDeadline\":0.25"), 1);
}

// A display of this process with serial 1 still on line, live or released
// and not yet taken off line, steers creation to serial 2 once the lease
// has waited its 0.5 s.
TEST_F(VirtualDisplayTest, SerialOneStillOnLineGivesSerialTwoAfterTheLeaseWait) {
  for (bool released : {false, true}) {
    SCOPED_TRACE(released ? "released, lingering" : "still live");
    // With removal set to "never", a released display stays on line, so the second row meets
    // serial 1 on the desktop just as the first row does.
    plat::knob::set("desk.vd.removeDelayMs", "never");
    auto first = VirtualDisplay::create(VDConfig());
    ASSERT_TRUE(first);
    ASSERT_EQ(first->serial(), 1u);
    if (released) first->destroy();
    auto start = Clock::now();
    auto second = VirtualDisplay::create(VDConfig());
    double waited = secondsSince(start);
    ASSERT_TRUE(second);
    EXPECT_EQ(second->serial(), 2u);
    EXPECT_EQ(plat::desk::serialNumber(second->id()), 2u);
    EXPECT_GE(waited, 0.49);  // the lease deadline itself; no upper bound on a shared machine
    // Clean slate for the next row: both gone from the desktop.
    plat::knob::clear("desk.vd.removeDelayMs");
    // The next row needs serial 1 free again for its own `first`, so both displays are ended
    // directly instead of relying on their release.
    for (uint32_t id : plat::desk::onlineDisplays(32).ids)
      if (VirtualDisplay::isPelio(id)) plat::desk::admin::terminateVirtual(id);
    first.reset();
    second.reset();
  }
}

TEST_F(VirtualDisplayTest, AllFourSerialsOnLineRefuseAFifth) {
  // Holding the pointers keeps the displays alive and their serials taken. Serial 1 is given at
  // once, but 2, 3 and 4 are reserves, so each of those creations first waits out the 0.5 s lease
  // deadline.
  std::vector<std::shared_ptr<VirtualDisplay>> held;
  for (uint32_t serial = 1; serial <= 4; ++serial) {
    held.push_back(VirtualDisplay::create(VDConfig()));
    ASSERT_TRUE(held.back());
    EXPECT_EQ(held.back()->serial(), serial);
  }
  auto start = Clock::now();
  EXPECT_FALSE(VirtualDisplay::create(VDConfig()));
  EXPECT_GE(secondsSince(start), 0.49);
  EXPECT_EQ(logCount("all fixed virtual display identities are still online or retiring"), 1);
  // The four live displays account for all four assertions, so a fifth could only come from the
  // refused creation.
  EXPECT_EQ(DisplayAwake::activeCount(), 4) << "the refused creation kept its assertion";
}

TEST_F(VirtualDisplayTest, ForeignDisplayThatGoesLetsCreationGoOn) {
  // The last argument makes the foreign display leave by itself, well within the 3 s that creation
  // waits for it. With std::nullopt, as in the next test, it stays.
  uint32_t foreign = plat::desk::admin::addForeignVirtual(kPelioVendor, kPelioProduct, 1, 300);
  ASSERT_NE(foreign, 0u);
  auto vd = VirtualDisplay::create(VDConfig());
  ASSERT_TRUE(vd);
  EXPECT_FALSE(plat::desk::isOnline(foreign));
  EXPECT_EQ(vd->serial(), 1u) << "the foreign display's serial is free once it has gone";
  EXPECT_EQ(logCount("refusing virtual display creation"), 0);
}

TEST_F(VirtualDisplayTest, ForeignDisplayThatStaysRefusesCreation) {
  // Serial 3 does not clash with serial 1, which creation would pick. Any foreign display with the
  // Pelio vendor and product is enough for a refusal, whichever serial it carries.
  ASSERT_NE(plat::desk::admin::addForeignVirtual(kPelioVendor, kPelioProduct, 3, std::nullopt), 0u);
  auto start = Clock::now();
  EXPECT_FALSE(VirtualDisplay::create(VDConfig()));
  EXPECT_GE(secondsSince(start), 2.9);  // the foreign wait's 3 s limit, less clock granularity
  EXPECT_EQ(logCount("refusing virtual display creation: foreign Pelio screens remain online after wake"), 1);
  // The refusal comes after a wait of 3 s, and nothing may be left over from it: neither an
  // assertion nor a live display.
  EXPECT_EQ(DisplayAwake::activeCount(), 0);
  EXPECT_FALSE(VirtualDisplay::live());
}

TEST_F(VirtualDisplayTest, InvalidConfigurationTakesNothing) {
  VDConfig config;
  config.valid = false;
  EXPECT_FALSE(VirtualDisplay::create(config));
  EXPECT_EQ(logCount("invalid virtual display configuration"), 1);
  // An active count of 0 alone would also fit an assertion that was taken and given back. The
  // missing log line shows that the configuration is checked before one is taken.
  EXPECT_EQ(logCount("display sleep assertion held"), 0);
  EXPECT_EQ(DisplayAwake::activeCount(), 0);
}

TEST_F(VirtualDisplayTest, InitNilReturnsTheLease) {
  // The knob is used up by one creation, so the second one below succeeds without clearing it.
  plat::knob::set("desk.vd.create", "nil", 1);
  EXPECT_FALSE(VirtualDisplay::create(VDConfig()));
  EXPECT_EQ(logCount("CGVirtualDisplay init returned nil"), 1);
  EXPECT_EQ(DisplayAwake::activeCount(), 0);
  auto start = Clock::now();
  auto vd = VirtualDisplay::create(VDConfig());
  ASSERT_TRUE(vd);
  EXPECT_EQ(vd->serial(), 1u);
  // The limit lies below the 0.5 s lease deadline. A creation that had to wait for serial 1 to
  // come free could not finish in time.
  EXPECT_LT(secondsSince(start), 0.45) << "serial 1 was still leased, so creation waited for a reserve";
}

TEST_F(VirtualDisplayTest, RefusedSettingsAtCreationReleaseTheDisplay) {
  plat::knob::set("desk.vd.apply.create", "false", 1);
  EXPECT_FALSE(VirtualDisplay::create(VDConfig()));
  std::string log = agentLogText();
  size_t released = log.find(" released after ");
  size_t failed = log.find("virtual display applySettings failed");
  ASSERT_NE(released, std::string::npos) << log;
  ASSERT_NE(failed, std::string::npos) << log;
  // The order in the log shows that the display is released before the failure is reported.
  EXPECT_LT(released, failed);
  EXPECT_EQ(logCount(" created serial="), 0);
  EXPECT_FALSE(VirtualDisplay::live());
  // The assertion lives on in retirement until the display has gone.
  EXPECT_TRUE(eventually([] { return DisplayAwake::activeCount() == 0; }));
}

TEST_F(VirtualDisplayTest, PlatformRefusingEveryModeFailsTheSettings) {
  // The apply knob stays unset here: the refusal of the modes alone must lead to the same failure
  // line as in the test above.
  plat::knob::set("desk.vd.modeFail", "1");
  EXPECT_FALSE(VirtualDisplay::create(VDConfig()));
  EXPECT_EQ(logCount("virtual display applySettings failed"), 1);
}

TEST_F(VirtualDisplayTest, DestroyReleasesOnceAndEndsResize) {
  auto vd = VirtualDisplay::create(VDConfig());
  ASSERT_TRUE(vd);
  uint32_t id = vd->id();

  VDConfig invalid;
  invalid.valid = false;
  // The rate differs from the default 120 Hz so that a configuration stored despite the refusal
  // would show in the comparison below.
  invalid.wantHz = 60.0;
  EXPECT_FALSE(vd->resize(invalid));
  EXPECT_EQ(vd->config(), VDConfig());

  VDConfig smaller;
  smaller.modes = {{1280, 800, 60.0}};
  smaller.wantPixels = {2560, 1600};
  smaller.wantPoints = {1280, 800};
  smaller.wantHz = 60.0;
  EXPECT_TRUE(vd->resize(smaller));
  EXPECT_EQ(vd->config(), smaller);

  vd->destroy();
  // A second call must do nothing. Together with the destructor run by `vd.reset()` there are
  // three chances to release, and the log may show one.
  vd->destroy();
  EXPECT_EQ(vd->id(), 0u);
  // The default configuration differs from `smaller`, so the next check would notice if a resize
  // after destruction still replaced the stored one.
  EXPECT_FALSE(vd->resize(VDConfig()));
  EXPECT_EQ(vd->config(), smaller);
  // The display leaves the desktop some time after destroy() returns, hence the polling. The
  // number was saved beforehand because id() is 0 by now.
  EXPECT_TRUE(eventually([&] { return !plat::desk::isOnline(id); }));
  vd.reset();
  // Ending the text at "0." accepts any duration below one second without fixing its digits.
  EXPECT_EQ(logCount("virtual display " + std::to_string(id) + " released after 0."), 1) << agentLogText();
  EXPECT_EQ(logCount(" released after "), 1);
}

TEST_F(VirtualDisplayTest, RefusedResizeKeepsTheConfiguration) {
  auto vd = VirtualDisplay::create(VDConfig());
  ASSERT_TRUE(vd);
  // Only the platform's answer fails here, as the configuration itself is valid. The stored one
  // may therefore change only after the settings were accepted.
  plat::knob::set("desk.vd.apply.resize", "false", 1);
  VDConfig other;
  other.wantHz = 60.0;
  EXPECT_FALSE(vd->resize(other));
  EXPECT_EQ(vd->config(), VDConfig());
}

TEST_F(VirtualDisplayTest, MatchesWantedTable) {
  auto vd = VirtualDisplay::create(VDConfig());
  ASSERT_TRUE(vd);
  struct Case {
    uint32_t pointW, pointH, pixelW, pixelH;
    double hz;
    bool want;
  };
  // The default wants 1512x945 points on 3024x1890 pixels at 120 Hz. A rate of 119.6 is 0.4 Hz off
  // and matches. 119.5 and 120.5 have exact binary values, so those rows test a difference of
  // exactly 0.5. Points and pixels must both match in full.
  const Case cases[] = {
      {1512, 945, 3024, 1890, 120.0, true},
      {1512, 945, 3024, 1890, 119.6, true},
      {1512, 945, 3024, 1890, 120.4, true},
      {1512, 945, 3024, 1890, 119.5, false},  // the 0.5 Hz margin is strict
      {1512, 945, 3024, 1890, 120.5, false},
      {1512, 945, 1512, 945, 120.0, false},   // the low-resolution duplicate
      {1511, 945, 3024, 1890, 120.0, false},
      {1512, 946, 3024, 1890, 120.0, false},
      {1512, 945, 3024, 1891, 120.0, false},
  };
  for (const Case& c : cases) {
    plat::desk::Mode m;
    m.pointWidth = c.pointW;
    m.pointHeight = c.pointH;
    m.pixelWidth = c.pixelW;
    m.pixelHeight = c.pixelH;
    m.refreshHz = c.hz;
    EXPECT_EQ(vd->matchesWanted(m), c.want) << c.pointW << "x" << c.pointH << " px " << c.pixelW << "x" << c.pixelH
                                            << " @" << c.hz;
  }
}

TEST_F(VirtualDisplayTest, TerminationHandlerLogsOnlyForARemovalByOthers) {
  auto ours = VirtualDisplay::create(VDConfig());
  ASSERT_TRUE(ours);
  // This release comes first so that a handler line wrongly logged for it would raise the total
  // checked at the end to 2.
  ours->destroy();
  ours.reset();

  auto vd = VirtualDisplay::create(VDConfig());
  ASSERT_TRUE(vd);
  ASSERT_TRUE(plat::desk::admin::terminateVirtual(vd->id()));
  // The handler's line may come after terminateVirtual() has returned, so the log is read again
  // until it appears.
  EXPECT_TRUE(eventually([&] { return logCount("virtual display terminationHandler fired serial=") > 0; }));
  // The serial is taken from the display because it may be 1 or 2, depending on whether the first
  // display had already gone.
  EXPECT_EQ(logCount("virtual display terminationHandler fired serial=" + std::to_string(vd->serial())), 1);
  EXPECT_EQ(logCount("virtual display terminationHandler fired"), 1) << "our own release fired it";
}

// Under TSan this is the case that tells: the owner and the exit routine
// destroying at once release, return the lease and log exactly once.
TEST_F(VirtualDisplayTest, ConcurrentDestroyReleasesOnce) {
  for (int round = 0; round < 5; ++round) {
    auto vd = VirtualDisplay::create(VDConfig());
    ASSERT_TRUE(vd);
    std::atomic<bool> go{false};
    auto destroyer = [&] {
      // Both threads spin here until `go` is set, so their destroy() calls start as close together
      // as possible and are likely to overlap.
      while (!go.load(std::memory_order_acquire)) {
      }
      vd->destroy();
    };
    std::thread a(destroyer), b(destroyer);
    std::thread reader([&] {
      while (!go.load(std::memory_order_acquire)) {
      }
      // The results are dropped because either answer is valid during a destroy. The calls are
      // there to touch the shared state while it changes.
      for (int i = 0; i < 100; ++i) (void)vd->id();
      (void)VirtualDisplay::live();
    });
    go.store(true, std::memory_order_release);
    // All three threads use `vd` and `go` by reference, so they must have ended before `vd` is
    // reset and the round's variables go out of scope.
    a.join();
    b.join();
    reader.join();
    EXPECT_EQ(vd->id(), 0u);
    vd.reset();
    // The log is kept across the rounds of this test, so the expected total grows by one each
    // time.
    EXPECT_EQ(logCount(" released after "), round + 1);
    // The next round's display must find serial 1 free in the lease at once.
    ASSERT_TRUE(eventually([] { return VirtualDisplay::foreignDisplays().empty(); }));
    // A display of this process that is still leaving is not a foreign one, so the check above can
    // pass too early. This one waits until no Pelio display of either kind is on line.
    ASSERT_TRUE(eventually([] {
      for (uint32_t id : plat::desk::onlineDisplays(32).ids)
        if (VirtualDisplay::isPelio(id)) return false;
      return true;
    }));
  }
}

}  // namespace
}  // namespace pelio
