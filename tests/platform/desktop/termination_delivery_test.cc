// Termination handlers of virtual displays: every display removed by
// someone else gets its handler called once, however the removal reaches
// the watcher.

#include <gtest/gtest.h>

#include <map>
#include <mutex>

#include "platform/desktop/desktop_admin.h"
#include "platform/desktop/desktop_store.h"
#include "platform/desktop/reconfigure.h"
#include "platform/desktop/virtual_display.h"
#include "platform/desktop/watcher.h"
#include "platform/runtime/semaphore.h"
#include "platform/runtime/serial_queue.h"

namespace plat::desk {
namespace {

// Counts termination calls per display on one serial queue.
class Terminations {
 public:
  TerminationHandler handlerFor(DisplayId id) {
    return [this, id](const std::optional<Value>&, const std::optional<Value>&) {
      {
        std::lock_guard lock(mutex_);
        ++calls_[id];
      }
      called_.signal();
    };
  }
  VirtualDisplayDescriptor descriptor(uint32_t serial) {
    VirtualDisplayDescriptor d;
    d.name = "Pelio";
    d.maxPixelsWide = 3840;
    d.maxPixelsHigh = 2160;
    d.vendorID = 0x5045;
    d.productID = 0x5350;
    d.serialNum = serial;
    d.queue = queue_;
    return d;
  }
  // Waits for the next call (3 s: the watcher wakes on the change at once).
  bool waitForCall() { return called_.wait(3.0); }
  // Lets every call the watcher has queued so far run: passing through the
  // watcher's lock means its current delivery has queued everything, and a
  // sync on the queue runs it.
  void drain() {
    detail::unwatchTermination(0);
    queue_.sync([] {});
  }
  int calls(DisplayId id) {
    std::lock_guard lock(mutex_);
    return calls_[id];
  }
  rt::Queue queue() const { return queue_; }

 private:
  rt::SerialQueue queue_{"vd"};
  rt::Semaphore called_{0};
  std::mutex mutex_;
  std::map<DisplayId, int> calls_;
};

TEST(DeskTerminationDelivery, RemovalBuriedUnderMoreChangesThanTheRingHolds) {
  Terminations t;
  std::shared_ptr<VirtualDisplay> gone, stays;
  for (auto* vd : {&gone, &stays}) {
    auto desc = t.descriptor(vd == &gone ? 1 : 2);
    *vd = VirtualDisplay::create(desc);
    ASSERT_TRUE(*vd);
  }
  // create() registers after the display exists, so handlers name the ids now.
  detail::watchTermination(gone->displayID(), t.queue(), t.handlerFor(gone->displayID()));
  detail::watchTermination(stays->displayID(), t.queue(), t.handlerFor(stays->displayID()));

  // All under one hold of the desktop lock, so the watcher cannot look in
  // between: the removal, then 300 other events, more than the ring's 256.
  {
    detail::Guard g;
    detail::DisplayEntry* d = detail::findDisplay(g.file(), gone->displayID());
    ASSERT_NE(d, nullptr);
    detail::removeDisplayLocked(g, *d);
    for (int i = 0; i < 300; ++i) g.displayEvent(stays->displayID(), kReconfigureMoved);
  }
  ASSERT_TRUE(t.waitForCall());
  t.drain();
  EXPECT_EQ(t.calls(gone->displayID()), 1);
  EXPECT_EQ(t.calls(stays->displayID()), 0) << "a display still on line was terminated";
}

TEST(DeskTerminationDelivery, HandlerRegisteredAfterTheRemovalStillRuns) {
  // Either the watcher never saw the removal (it was not running), or it
  // saw it while nobody was registered for that display; a display taken
  // off line counts as removed, as it does for a registered handler.
  struct Case {
    const char* name;
    bool watcherRunning;
    bool offLineOnly;
  };
  for (const Case& c : {Case{"no watcher yet", false, false}, Case{"watcher running", true, false},
                        Case{"taken off line", true, true}}) {
    SCOPED_TRACE(c.name);
    bool watcherRunning = c.watcherRunning;
    Terminations t;
    DisplayId id = admin::addForeignVirtual(0x5045, 0x5350, 3, std::nullopt);
    ASSERT_NE(id, 0u);
    std::unique_ptr<ReconfigureToken> token;
    rt::Semaphore removalSeen(0);
    if (watcherRunning) {
      // By value: a call queued before the token goes may still run later.
      token = onReconfigure(t.queue(), [id, removalSeen](DisplayId changed, uint32_t flags) {
        if (changed == id && (flags & kReconfigureRemoved)) removalSeen.signal();
      });
    }
    ASSERT_TRUE(c.offLineOnly ? admin::setOnline(id, false) : admin::terminateVirtual(id));
    if (watcherRunning) {
      ASSERT_TRUE(removalSeen.wait(3.0));
    }

    detail::watchTermination(id, t.queue(), t.handlerFor(id));
    ASSERT_TRUE(t.waitForCall());
    // A later change must not deliver it a second time.
    admin::displace(1, 0);
    t.drain();
    EXPECT_EQ(t.calls(id), 1);
  }
}

TEST(DeskTerminationDelivery, HandlerOfADisplayOnLineWaitsForItsRemoval) {
  Terminations t;
  DisplayId id = admin::addForeignVirtual(0x5045, 0x5350, 4, std::nullopt);
  detail::watchTermination(id, t.queue(), t.handlerFor(id));
  t.drain();
  EXPECT_EQ(t.calls(id), 0);
  ASSERT_TRUE(admin::terminateVirtual(id));
  ASSERT_TRUE(t.waitForCall());
  t.drain();
  EXPECT_EQ(t.calls(id), 1);
}

}  // namespace
}  // namespace plat::desk
