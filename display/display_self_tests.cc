#include "display/display_self_tests.h"

#include <cstdio>
#include <cstdlib>
#include <iterator>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "agent/exit.h"
#include "agent/json_output.h"
#include "agent/online_displays.h"
#include "agent/time_base.h"
#include "display/display_awake.h"
#include "display/display_descriptions.h"
#include "display/vd_config.h"
#include "display/virtual_display.h"
#include "platform/desktop/displays.h"
#include "platform/runtime/exit.h"
#include "stream/capture_start_settings.h"

namespace pelio {

namespace {

constexpr char kPolicyPassLine[] =
    "display policy selftest: 13 checks passed (stable serial, online/release retirement, fixed "
    "reserves/exhaustion, preferred reuse, settle delay/cancel/deadline)";
constexpr char kCycleCountLine[] = "virtual display selftest: cycle count must be 1 to 100";
constexpr int64_t kMinCycles = 1;
constexpr int64_t kMaxCycles = 100;

// How long a destroyed display is given to leave the layout, and the step
// at which the layout is compared meanwhile.
constexpr double kLayoutBackSeconds = 2.0;
constexpr double kLayoutPollSeconds = 0.05;

// One line of the test's findings: whoever reads the output (a person, a
// harness that kills us on a timeout) has every line up to the last one.
void say(const std::string& line) {
  std::fputs(line.c_str(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

void complain(const std::string& line) {
  std::fputs(line.c_str(), stderr);
  std::fputc('\n', stderr);
  std::fflush(stderr);
}

[[noreturn]] void endWith(int status) {
  std::fflush(stdout);
  plat::rt::exitProcess(status);
  std::abort();  // exitProcess returns only under a test's exit hook
}

const char* word(bool b) { return b ? "true" : "false"; }

bool neverCancelled() { return false; }

double secondsSince(uint64_t start) { return static_cast<double>(hostNs(now() - start)) / 1e9; }

int64_t millisecondsSince(uint64_t start) { return static_cast<int64_t>(hostNs(now() - start) / 1'000'000); }

// "elapsedMs" of a settle result; -1 when it is missing or not an integer.
int64_t elapsedMs(const plat::Dict& settled) {
  auto it = settled.find("elapsedMs");
  if (it == settled.end()) return -1;
  return it->second.asInt().value_or(-1);
}

// Waits for a destroyed display to leave the layout; whether it is back is
// read afresh by the caller.
void waitForLayout(const std::vector<std::string>& before) {
  uint64_t deadline = now() + secondsToTicks(kLayoutBackSeconds);
  while (displayLayout() != before && now() < deadline) sleepSeconds(kLayoutPollSeconds);
}

// ---- the display-policy checks ----------------------------------------

struct PolicyCheck {
  const char* name;
  bool (*holds)();
};

bool serialIs(const std::set<uint32_t>& online, const std::set<uint32_t>& retiring, bool reserves,
              std::optional<uint32_t> want) {
  return VirtualDisplay::availableSerial(online, retiring, reserves) == want;
}

// The settle loop with counting callbacks.
struct ModeWait {
  int selections = 0;
  int appliedTests = 0;
  double seconds = 0;
  uint64_t ticks = 0;
};

ModeWait runModeWait(double timeout, bool cancelled, bool appliesAfterSelection) {
  ModeWait w;
  uint64_t start = now();
  waitForDisplayMode(
      timeout, [cancelled] { return cancelled; },
      [&w, appliesAfterSelection] {
        ++w.appliedTests;
        return appliesAfterSelection && w.selections > 0;
      },
      [&w] { ++w.selections; });
  w.ticks = now() - start;
  w.seconds = secondsSince(start);
  return w;
}

bool settlesOnceApplied() {
  // One selection, one 50 ms sleep, then the second test finds the mode.
  ModeWait w = runModeWait(0.3, false, true);
  return w.selections == 1 && w.appliedTests == 2 && w.ticks >= secondsToTicks(0.05) && w.seconds < 0.3;
}

bool settleCancelledAtOnce() {
  ModeWait w = runModeWait(0.3, true, true);
  return w.selections == 0 && w.appliedTests == 0 && w.seconds < 0.05;
}

bool settleEndsAtItsDeadline() {
  ModeWait w = runModeWait(0.05, false, false);
  return w.ticks >= secondsToTicks(0.05) && w.seconds < 0.3;
}

bool foreignIDsSkipOwnedAndOthers() {
  return VirtualDisplay::foreignIDs({1, 2, 3}, {2}, [](uint32_t id) { return id != 1; }) ==
         std::vector<uint32_t>{3};
}

bool foreignWaitEndsWhenTheyGo() {
  int lists = 0;
  int wakes = 0;
  auto left = VirtualDisplay::waitForForeignDisplays(
      0.3,
      [&lists] {
        ++lists;
        return lists <= 2 ? std::vector<uint32_t>{10} : std::vector<uint32_t>{};
      },
      [&wakes] {
        ++wakes;
        return true;
      });
  return lists == 3 && wakes == 1 && left.empty();
}

bool foreignWaitEndsAtItsDeadline() {
  const std::vector<uint32_t> stay{10, 11, 12};
  uint64_t start = now();
  auto left = VirtualDisplay::waitForForeignDisplays(0.1, [&stay] { return stay; }, [] { return true; });
  return secondsSince(start) < 0.5 && left == stay;
}

// The thirteen checks in order; the pass line names them in groups.
const PolicyCheck kPolicyChecks[] = {
    {"stable serial: nothing on line or retiring gives 1", [] { return serialIs({}, {}, false, 1u); }},
    {"online retirement: 1 on line without reserves gives none",
     [] { return serialIs({1}, {}, false, std::nullopt); }},
    {"release retirement: 1 retiring without reserves gives none",
     [] { return serialIs({}, {1}, false, std::nullopt); }},
    {"fixed reserves: 1 on line and 2 retiring give 3", [] { return serialIs({1}, {2}, true, 3u); }},
    {"exhaustion: 1 to 4 on line give none", [] { return serialIs({1, 2, 3, 4}, {}, true, std::nullopt); }},
    {"preferred reuse: with reserves and nothing taken, 1", [] { return serialIs({}, {}, true, 1u); }},
    {"settle delay: 5 s to settle, and a capture start at least as long",
     [] { return CaptureStartSettings::settleSeconds == 5.0 && CaptureStartSettings::seconds() >= 5.0; }},
    {"settle applied: one selection, one sleep, back within 0.3 s", settlesOnceApplied},
    {"settle cancel: a cancelled wait returns at once without selecting", settleCancelledAtOnce},
    {"settle deadline: a mode that never applies ends the wait at its limit", settleEndsAtItsDeadline},
    {"foreign ids: list 1, 2, 3 with 2 owned and 1 not ours gives [3]", foreignIDsSkipOwnedAndOthers},
    {"foreign wait: a list that empties on its third call, after one wake", foreignWaitEndsWhenTheyGo},
    {"foreign wait deadline: displays that stay end the wait near its limit", foreignWaitEndsAtItsDeadline},
};

static_assert(std::size(kPolicyChecks) == 13, "the pass line counts thirteen checks");

}  // namespace

void selfTestDisplayPolicy() {
  int number = 0;
  for (const PolicyCheck& check : kPolicyChecks) {
    ++number;
    if (!check.holds()) {
      complain("display policy selftest: check " + std::to_string(number) + " failed (" + check.name + ")");
      endWith(1);
    }
  }
  say(kPolicyPassLine);
  endWith(0);
}

void selfTestVirtualDisplay(int64_t cycles) {
  if (cycles < kMinCycles || cycles > kMaxCycles) {
    complain(kCycleCountLine);
    endWith(1);
  }
  const std::string of = "/" + std::to_string(cycles);
  const std::vector<std::string> before = displayLayout();
  for (int64_t k = 1; k <= cycles; ++k) {
    std::shared_ptr<VirtualDisplay> vd = VirtualDisplay::create(VDConfig());
    if (!vd) {
      say("virtual display selftest: init failed");
      endWith(1);
    }
    plat::Dict settled = vd->settle(1.0, neverCancelled);
    bool wanted = vd->wantedModeApplied();
    int64_t ms = elapsedMs(settled);
    uint32_t id = vd->id();
    say("virtual display selftest " + std::to_string(k) + of + ": serial " + std::to_string(vd->serial()) +
        " online " + word(isOnline(id)) + " modes " + std::to_string(allModes(id).size()) + " wanted " +
        word(wanted) + " after " + std::to_string(ms) + " ms");
    vd->destroy();
    vd.reset();
    waitForLayout(before);
    bool passed = wanted && ms >= 0 && ms <= 1000 && displayLayout() == before;
    if (!passed) {
      say("virtual display selftest: failed cycle " + std::to_string(k) + "; display released");
      endWith(1);
    }
  }
  say("virtual display selftest: " + std::to_string(cycles) + " create/settle/destroy cycles passed");
  endWith(0);
}

void selfTestLeftoverDisplays() {
  uint64_t start = now();
  std::vector<uint32_t> left = VirtualDisplay::waitForForeignDisplays();
  plat::Dict report = left.empty() ? plat::Dict{{"allowed", true}} : VirtualDisplay::leftoverFailure(left);
  report["elapsedMs"] = millisecondsSince(start);
  report["mainDisplay"] = static_cast<int64_t>(plat::desk::mainDisplay());
  say(jsonString(plat::Value(std::move(report))));
  endWith(0);
}

void selfTestDisplayNotifications(const std::function<plat::Dict()>& status) {
  const plat::Dict statusBefore = status();
  const std::vector<std::string> before = displayLayout();
  if (!VirtualDisplay::foreignDisplays().empty()) {
    say("display notification selftest: STOP, preexisting Pelio displays");
    exitCaptureAgent(1);
    return;
  }
  const VDConfig config(plat::Dict{
      {"hiDPI", 1},
      {"name", "Pelio"},
      {"modes", plat::Array{plat::Value(plat::Array{1920, 1080, 60})}},
      {"maxPixels", plat::Array{3840, 2160}},
      {"sizeMM", plat::Array{384, 216}},
      {"wantPixels", plat::Array{3840, 2160}},
      {"wantPoints", plat::Array{1920, 1080}},
      {"wantHz", 60},
  });
  std::shared_ptr<VirtualDisplay> vd = VirtualDisplay::create(config);
  if (!vd) {
    say("display notification selftest: init failed after status");
    exitCaptureAgent(1);
    return;
  }
  plat::Dict settled = vd->settle(2.0, neverCancelled);
  size_t modes = allModes(vd->id()).size();
  int64_t ms = elapsedMs(settled);
  bool wanted = vd->wantedModeApplied();
  say("display notification selftest: status=" + jsonString(plat::Value(statusBefore)) +
      " settle=" + jsonString(plat::Value(settled)));

  vd->destroy();
  vd.reset();
  waitForLayout(before);
  bool restored = displayLayout() == before;

  bool modeWanted = modes > 0 && wanted && ms >= 0 && ms <= 2000;
  plat::Array online;
  for (uint32_t id : onlineDisplays()) online.push_back(displayJSON(id));
  say("display notification selftest: modes=" + std::to_string(modes) + " wanted=" + word(modeWanted) +
      " elapsedMs=" + std::to_string(ms) + " layoutRestored=" + word(restored) + " cleaned=" + word(restored) +
      " online=" + jsonString(plat::Value(std::move(online))));
  // The display's wake assertion may still be retiring: the exit routine
  // waits for it, bounded.
  exitCaptureAgent(modeWanted && restored ? 0 : 1);
}

}  // namespace pelio
