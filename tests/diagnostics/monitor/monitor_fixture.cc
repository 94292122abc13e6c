/*
 * Runs a CaptureMonitor against a clock that moves only when a test sets it. Tests publish rows
 * into the fake pipeline's log and frame records into a heap block laid out as the helper's file,
 * then tick; the monitor's calls come back through FakePipeline::call and its records through the
 * output file. Actions run on other threads than the test, so the fake's call list, failure text
 * and hold flag share one lock. Wait for the actions before checking what they did.
 */
#include "tests/diagnostics/monitor/monitor_fixture.h"

#include <cstring>
#include <sstream>

#include "platform/core/knob.h"
#include "platform/desktop/displays.h"
#include "platform/json/json_parser.h"
#include "tests/support/agent_log.h"
#include "tests/support/files.h"
#include "tests/support/test_env.h"

namespace pelio::test {

CaptureMonitor::Clock DrivenClock::clock() {
  // Both closures keep `this`, so the DrivenClock must outlive the monitor, which MonitorTest's
  // member order ensures. Wall time follows host through the offset: at(500) reads as
  // 1,700,000,000.5 Unix seconds.
  return {[this] { return host.load(); }, [this] { return wallMinusHost.load() + static_cast<int64_t>(host.load()); }};
}

FakePipeline::FakePipeline() : log_(20000, 1) {}

std::vector<plat::Dict> FakePipeline::guardEvents() const {
  std::lock_guard g(lock_);
  return guards_;
}

void FakePipeline::addGuardEvent(plat::Dict e) {
  std::lock_guard g(lock_);
  guards_.push_back(std::move(e));
}

void FakePipeline::call(std::string what) {
  std::unique_lock g(lock_);
  calls_.push_back(std::move(what));
  // The call is already listed when it blocks, and waiting gives up the lock, so a test can see a
  // held call through calls() and then release it. The wait ends after 30 real seconds even
  // without release(). The failure text is read afterwards, so failWith() also reaches a call
  // being held.
  released_.wait_for(g, std::chrono::seconds(30), [&] { return !held_; });
  if (!failure_.empty()) throw std::runtime_error(failure_);
}

bool FakePipeline::restart(bool makeBeforeBreak, double pauseMs) {
  std::ostringstream s;
  s << "restart mbb=" << (makeBeforeBreak ? 1 : 0) << " pause=" << pauseMs;
  call(s.str());
  return !busy_.load();
}
void FakePipeline::reapplyConfig(bool nudge) { call(nudge ? "nudge" : "update"); }
void FakePipeline::toggleFrameInterval() { call("mfi-toggle"); }
void FakePipeline::reapplyFilter() { call("refilter"); }

std::vector<std::string> FakePipeline::calls() const {
  std::lock_guard g(lock_);
  return calls_;
}
void FakePipeline::failWith(std::string text) {
  std::lock_guard g(lock_);
  failure_ = std::move(text);
}
void FakePipeline::hold() {
  std::lock_guard g(lock_);
  held_ = true;
}
void FakePipeline::release() {
  {
    std::lock_guard g(lock_);
    held_ = false;
  }
  released_.notify_all();
}

HelperFile::HelperFile()
    : shm_(static_cast<PSShared*>(std::aligned_alloc(4096, kPSFileBytes))) {
  // aligned_alloc leaves the bytes undefined, and clearing must come before initialiseShared,
  // whose header it would wipe.
  std::memset(static_cast<void*>(shm_), 0, kPSFileBytes);
  initialiseShared(*shm_);
}
HelperFile::~HelperFile() { std::free(shm_); }

void HelperFile::frame(uint64_t counter, uint64_t commit, uint64_t cbStart, uint64_t linkTs) {
  publishFrameRecord(*shm_, {counter, cbStart, commit, linkTs, 0}, frameSlot(counter));
}

void HelperFile::refresh(uint64_t linkTs, uint64_t arrive) {
  publishRefresh(*shm_, loadVsyncCount(*shm_), linkTs, arrive);
}

void MonitorTest::SetUp() {
  useOwnAgentDirectories("monitor_tests");
  dir_ = makeTempDir("monitor");
  p_ = std::make_shared<FakePipeline>();
}

void MonitorTest::TearDown() {
  // A call still held would keep waitForActions from succeeding, so it is let go first; the
  // monitor is destroyed only after that wait.
  p_->release();
  if (mon_) {
    EXPECT_TRUE(mon_->waitForActions(5.0));
  }
  mon_.reset();
  plat::knob::clearAll();
}

void MonitorTest::make(std::vector<std::string> actions, bool keepProbes) {
  if (!noHelper_) helper_ = std::make_unique<HelperFile>();
  mon_ = std::make_unique<CaptureMonitor>(p_, helper_ ? &helper_->shm() : nullptr, plat::desk::mainDisplay(),
                                          dir_ / "monitor.jsonl",
                                          std::move(actions), cvLink_, clock_.clock());
  if (!keepProbes) {
    mon_->settings().probeEvery = 0;
    mon_->settings().windowPoll = 0;
  }
}

int64_t MonitorTest::row(uint64_t arrival, int8_t status, uint64_t commit, uint64_t display, int8_t action,
                         int64_t gen, int32_t counter) {
  StreamLog& L = p_->log();
  const int64_t r = *L.claim();
  L.status.set(r, status);
  L.commit.set(r, commit);
  L.displayTime.set(r, display);
  L.action.set(r, action);
  L.gen.set(r, gen);
  L.counter.set(r, counter);
  // Arrival goes last, so a reader that goes by it finds the other columns set.
  L.arrival.publish(r, arrival);
  return r;
}

void MonitorTest::fill(uint64_t from, uint64_t to, int commits, int complete, int idle) {
  const uint64_t span = to - from;
  for (int i = 0; i < commits; ++i) {
    helper_->frame(helper_->nextCounter++, from + span * static_cast<uint64_t>(i) / static_cast<uint64_t>(commits));
  }
  // Complete and idle rows interleaved as evenly as their numbers allow.
  const int rows = complete + idle;
  int doneComplete = 0;
  for (int i = 0; i < rows; ++i) {
    // A row is complete once its share of the complete ones is due. With 42 complete and 18 idle,
    // rows 0, 3 and 6 of each ten are idle and the other seven complete; with 30 and 30 they
    // alternate, idle first. The last row's test brings the total to exactly `complete`.
    const bool isComplete = (doneComplete + 1) * rows <= (i + 1) * complete;
    if (isComplete) ++doneComplete;
    row(from + span * static_cast<uint64_t>(i) / static_cast<uint64_t>(rows), isComplete ? 0 : 1);
  }
}

void MonitorTest::tickAt(uint64_t host, bool final) {
  clock_.host = host;
  mon_->tick(final);
}

std::vector<plat::Dict> MonitorTest::lines() const {
  EXPECT_TRUE(mon_->output().drain(5.0));
  std::vector<plat::Dict> out;
  std::istringstream in(readFile(dir_ / "monitor.jsonl"));
  for (std::string line; std::getline(in, line);) {
    auto parsed = plat::json::parse(line);
    EXPECT_TRUE(parsed) << line;
    if (parsed && parsed.value->asDict()) out.push_back(*parsed.value->asDict());
  }
  return out;
}

std::vector<plat::Dict> MonitorTest::linesOf(std::string_view kind) const {
  std::vector<plat::Dict> out;
  for (auto& l : lines()) {
    if (textOf(l, "kind") == kind) out.push_back(l);
  }
  return out;
}

std::vector<plat::Dict> MonitorTest::eventsNamed(std::string_view name) const {
  std::vector<plat::Dict> out;
  for (auto& l : linesOf("event")) {
    if (textOf(l, "event") == name) out.push_back(l);
  }
  return out;
}

int64_t intOf(const plat::Dict& d, std::string_view key) {
  auto it = d.find(key);
  if (it == d.end() || !it->second.asInt()) return -1;
  return *it->second.asInt();
}
double numberOf(const plat::Dict& d, std::string_view key) {
  auto it = d.find(key);
  if (it == d.end() || !it->second.asNumber()) return -1;
  return *it->second.asNumber();
}
std::string textOf(const plat::Dict& d, std::string_view key) {
  auto it = d.find(key);
  if (it == d.end() || !it->second.asString()) return "";
  return *it->second.asString();
}

}  // namespace pelio::test
