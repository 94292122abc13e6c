#pragma once

// A capture monitor under test: a stand-in pipeline whose log the test
// fills row by row, a helper file of the test's own, a clock the test sets,
// and the lines of "monitor.jsonl" read back.
//
//   MonitorTest: make({"update"}); row(at(0), 0); ...; tickAt(at(600));
//   EXPECT_EQ(kinds(), ...);

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "diagnostics/capture_monitor.h"
#include "diagnostics/ps_shared.h"
#include "platform/core/value.h"

namespace pelio::test {

// Host ns of the tests' time 0 (far from 0, as the host clock is).
inline constexpr uint64_t kT0 = 1'000'000'000'000;
// Wall clock at host kT0: Unix second 1,700,000,000 exactly.
inline constexpr int64_t kWallAtT0 = 1'700'000'000'000'000'000;
inline constexpr uint64_t kMs = 1'000'000;
inline constexpr uint64_t kS = 1'000'000'000;

// The clock a monitor reads; any thread.
struct DrivenClock {
  std::atomic<uint64_t> host{kT0};
  std::atomic<int64_t> wallMinusHost{kWallAtT0 - static_cast<int64_t>(kT0)};
  CaptureMonitor::Clock clock();
};

// What the monitor's actions did, and how the next ones behave.
class FakePipeline final : public CaptureMonitor::Pipeline {
 public:
  FakePipeline();
  StreamLog& log() override { return log_; }
  int8_t phase() const override { return phase_.load(); }
  int64_t gen() const override { return gen_.load(); }
  uint64_t lastHandoverNs() const override { return handover_.load(); }
  std::vector<plat::Dict> guardEvents() const override;
  plat::Dict configJSON() const override { return {{"gen", gen()}}; }
  bool restart(bool makeBeforeBreak, double pauseMs) override;
  void reapplyConfig(bool nudge) override;
  void toggleFrameInterval() override;
  void reapplyFilter() override;

  // Calls so far: "restart mbb=<0|1> pause=<ms>", "update", "nudge",
  // "mfi-toggle", "refilter".
  std::vector<std::string> calls() const;
  // Every call throws this text from now on (empty: none).
  void failWith(std::string text);
  // restart() answers false (another restart under way).
  void restartBusy(bool busy) { busy_ = busy; }
  // Calls block until release().
  void hold();
  void release();
  void addGuardEvent(plat::Dict e);

  std::atomic<int8_t> phase_{0};
  std::atomic<int64_t> gen_{0};
  std::atomic<uint64_t> handover_{0};

 private:
  void call(std::string what);

  StreamLog log_;
  mutable std::mutex lock_;
  std::condition_variable released_;
  bool held_ = false;                  // guarded by lock_
  std::string failure_;                // guarded by lock_
  std::vector<std::string> calls_;     // guarded by lock_
  std::vector<plat::Dict> guards_;     // guarded by lock_
  std::atomic<bool> busy_{false};
};

// A zeroed mapping-sized block that plays the helper's file.
struct HelperFile {
  HelperFile();
  ~HelperFile();
  HelperFile(const HelperFile&) = delete;
  HelperFile& operator=(const HelperFile&) = delete;
  PSShared& shm() { return *shm_; }
  // Frame counter `counter` committed at host ns `commit` (timebase 1/1).
  void frame(uint64_t counter, uint64_t commit, uint64_t cbStart = 0, uint64_t linkTs = 0);
  void refresh(uint64_t linkTs, uint64_t arrive);
  void motion(bool on) { storeControl(*shm_, on ? kPSControlMove : kPSControlIdle); }
  uint64_t nextCounter = 1;

 private:
  PSShared* shm_;
};

class MonitorTest : public testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  // The monitor over the fake pipeline, the helper file (unless noHelper)
  // and the driven clock; probes and window polls off unless kept.
  void make(std::vector<std::string> actions = {}, bool keepProbes = false);
  // A fresh pipeline and monitor with these actions, motion on.
  void remake(std::vector<std::string> actions) {
    if (mon_) {
      EXPECT_TRUE(mon_->waitForActions(5.0));
    }
    p_ = std::make_shared<FakePipeline>();
    make(std::move(actions));
    helper_->motion(true);
  }
  uint64_t at(int64_t ms) const { return kT0 + static_cast<uint64_t>(ms) * kMs; }
  // One log row published at host ns `arrival`.
  int64_t row(uint64_t arrival, int8_t status, uint64_t commit = 0, uint64_t display = 0, int8_t action = 1,
              int64_t gen = 0, int32_t counter = -1);
  // `n` rows and helper commits spread evenly over [from, to): `commits`
  // frames, `complete` complete and `idle` idle rows.
  void fill(uint64_t from, uint64_t to, int commits, int complete, int idle);
  void tickAt(uint64_t host, bool final = false);
  // Waits for the action and restart tasks under way.
  void settle() { ASSERT_TRUE(mon_->waitForActions(5.0)); }

  // The output file's lines as dictionaries (after draining its writer).
  std::vector<plat::Dict> lines() const;
  std::vector<plat::Dict> linesOf(std::string_view kind) const;
  std::vector<plat::Dict> eventsNamed(std::string_view name) const;

  std::filesystem::path dir_;
  DrivenClock clock_;
  std::shared_ptr<FakePipeline> p_;
  std::unique_ptr<HelperFile> helper_;
  std::unique_ptr<CaptureMonitor> mon_;
  bool noHelper_ = false;
  bool cvLink_ = false;
};

// Ticks every 500 ms, each window [T − 550, T − 50) filled with one block.
class Timeline : public MonitorTest {
 protected:
  void SetUp() override {
    MonitorTest::SetUp();
    make();
    helper_->motion(true);
  }
  uint64_t tickTime(int block) const { return at(1000 + 500 * block); }
  // Fills block `block`'s window and ticks at its end.
  void block(int block, int commits, int complete, int idle) {
    const uint64_t t = tickTime(block);
    fill(t - 550 * kMs, t - 50 * kMs, commits, complete, idle);
    tickAt(t);
  }
  void half(int b) { block(b, 60, 30, 30); }
  void full(int b) { block(b, 60, 60, 0); }
  void mixed(int b) { block(b, 60, 42, 18); }
};


// A value's int, or -1 when it is none.
int64_t intOf(const plat::Dict& d, std::string_view key);
double numberOf(const plat::Dict& d, std::string_view key);
std::string textOf(const plat::Dict& d, std::string_view key);

}  // namespace pelio::test
