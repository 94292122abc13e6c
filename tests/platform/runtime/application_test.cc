/*
 * Drives the shared Application through its policy setting, its one-time delegate launch and a
 * run() that can be made to return. Code executing inside run() sets the knob "rt.app.runReturns",
 * which ends the run, and the test clears it afterwards. Knob and application outlive a test body,
 * so anything left set would carry over to a later test in the same process.
 */
#include "platform/runtime/application.h"

#include <gtest/gtest.h>

#include "platform/core/knob.h"
#include "platform/runtime/main_loop.h"
#include "tests/platform/runtime/test_time.h"

namespace plat::rt {
namespace {

using test::secondsSince;
using test::SteadyClock;

class CountingDelegate : public ApplicationDelegate {
 public:
  void didFinishLaunching() override {
    ++launches;
    onMain = isMainThread();
    loopRunning = MainLoop::isRunning();
    if (stopAfterLaunch) knob::set("rt.app.runReturns", "1");
  }
  int launches = 0;  // main thread only
  bool onMain = false;
  bool loopRunning = false;
  bool stopAfterLaunch = true;
};

TEST(RtApplication, IsABackgroundAppWithAnActivationPolicy) {
  Application& app = Application::shared();
  EXPECT_TRUE(Application::exists());
  EXPECT_EQ(&app, &Application::shared());
  EXPECT_EQ(app.activationPolicy(), ActivationPolicy::regular);
  struct Case {
    ActivationPolicy policy;
    int raw;
  };
  // The last pass leaves the shared app at prohibited, so the check for regular above needs a
  // process where no policy was set before.
  for (Case c : {Case{ActivationPolicy::regular, 0}, Case{ActivationPolicy::accessory, 1},
                 Case{ActivationPolicy::prohibited, 2}}) {
    app.setActivationPolicy(c.policy);
    EXPECT_EQ(static_cast<int>(app.activationPolicy()), c.raw);
  }
  EXPECT_EQ(app.windowsCount(), 0);
  EXPECT_FALSE(app.hasMainMenu());
}

TEST(RtApplication, RunLaunchesTheDelegateOnceOnMainAndReturnsUnderTheKnob) {
  Application& app = Application::shared();
  CountingDelegate delegate;
  app.setDelegate(&delegate);
  EXPECT_EQ(app.delegate(), &delegate);
  auto start = SteadyClock::now();
  app.run();  // the delegate sets the knob
  EXPECT_LT(secondsSince(start), 2.0);
  EXPECT_EQ(delegate.launches, 1);
  EXPECT_TRUE(delegate.onMain);
  EXPECT_TRUE(delegate.loopRunning);
  EXPECT_FALSE(app.isRunning());

  // A second run does not launch again; with the knob still set it returns at once.
  app.run();
  // With the knob still set, the next run() would return at once and miss the 0.04 s floor, which
  // sits just under the 0.05 s delay.
  knob::clear("rt.app.runReturns");
  start = SteadyClock::now();
  mainQueue().asyncAfter(0.05, [] { knob::set("rt.app.runReturns", "1"); });
  app.run();
  EXPECT_GE(secondsSince(start), 0.04);
  EXPECT_EQ(delegate.launches, 1);
  // The application holds a pointer to this local delegate, so it must let go before the test
  // returns.
  app.setDelegate(nullptr);
  knob::clear("rt.app.runReturns");
}

TEST(RtApplication, RunWithoutDelegateServesTheMainQueue) {
  bool served = false;
  mainQueue().async([&] {
    served = true;
    knob::set("rt.app.runReturns", "1");
  });
  Application::shared().run();
  EXPECT_TRUE(served);
  knob::clear("rt.app.runReturns");
}

}  // namespace
}  // namespace plat::rt
