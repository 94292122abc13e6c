// The soak test's minute report and the permission-prompt windows it lists.

#include <algorithm>
#include <chrono>
#include <iterator>
#include <regex>

#include "agent/time_base.h"
#include "diagnostics/frame_status_name.h"
#include "diagnostics/soak_core.h"
#include "platform/desktop/displays.h"
#include "platform/desktop/permission.h"
#include "platform/desktop/session.h"
#include "platform/desktop/window.h"
#include "stream/capture_start_settings.h"

namespace pelio {

namespace {

// Owners of the system's permission prompts and of the services behind them.
// std::regex has no "(?i)": case is ignored by the flag instead.
const std::regex& promptOwners() {
  static const std::regex* pattern = new std::regex(
      "(UserNotificationCenter|universalAccessAuthWarn|screencaptureui|ScreenCapture|replayd|TCC|Privacy|"
      "SecurityAgent|CoreServicesUIAgent|System Settings|tccd)",
      std::regex::ECMAScript | std::regex::icase);
  return *pattern;
}

plat::Array sortedTexts(const std::set<std::string>& texts) {
  return plat::Array(texts.begin(), texts.end());  // a set is already ascending
}

bool sessionFlag(const std::optional<plat::Value>& session, std::string_view key) {
  const plat::Value* v = session ? session->find(key) : nullptr;
  return v ? v->asBool().value_or(false) : false;
}

std::string contentState(const ContentAnswer& answer) {
  if (answer.content) return "ok";
  if (!answer.error) return std::string(kSoakContentTimeout);
  return "error " + answer.error->domain + " " + std::to_string(answer.error->code) + ": " + answer.error->localized();
}

// One report at a time: the flag is taken for the report's whole run.
class ReportTurn {
 public:
  explicit ReportTurn(std::atomic<bool>& flag)
      : flag_(flag), held_(!flag.exchange(true, std::memory_order_acquire)) {}
  ~ReportTurn() {
    if (held_) flag_.store(false, std::memory_order_release);
  }
  ReportTurn(const ReportTurn&) = delete;
  ReportTurn& operator=(const ReportTurn&) = delete;
  bool held() const { return held_; }

 private:
  std::atomic<bool>& flag_;
  const bool held_;
};

}  // namespace

std::set<std::string> Soak::promptWindows() {
  std::set<std::string> found;
  std::optional<plat::Array> list = plat::desk::windowList(true);
  if (!list) return found;
  for (const plat::Value& w : *list) {
    const plat::Value* owner = w.find(plat::desk::kWindowOwnerNameKey);
    const std::string name = owner && owner->asString() ? *owner->asString() : std::string();
    if (!std::regex_search(name, promptOwners())) continue;
    const plat::Value* layer = w.find(plat::desk::kWindowLayerKey);
    found.insert(name + "|layer" + std::to_string(layer ? layer->asInt().value_or(0) : 0));
  }
  return found;
}

void Soak::Core::tick() {
  ReportTurn turn(reporting);
  if (!turn.held() || !isActive()) return;

  const bool preflight = plat::desk::capturePermitted();
  // Bounded, unlike the system's request: a listing that never answers
  // must not hold every later report back.
  const ContentAnswer content = awaitShareableContent(CaptureStartSettings::seconds(), {});
  Samples samples = takeSamples();
  bool wasRunning;
  {
    std::lock_guard g(stateLock);
    wasRunning = running;
  }
  plat::Dict fields = minuteFields(preflight, std::move(samples), wasRunning);
  fields["shareableContent"] = contentState(content);
  emit(kEventMinute, std::move(fields));

  if (isActive() && !wasRunning) {
    ++restarts;
    startStream();
  }
}

Soak::Core::Samples Soak::Core::takeSamples() {
  Samples taken;
  {
    std::lock_guard g(countsLock);
    taken.counts.swap(counts);
  }
  taken.lastFrameTicks = lastFrameTicks.load(std::memory_order_relaxed);
  return taken;
}

plat::Dict Soak::Core::minuteFields(bool preflight, Samples samples, bool wasRunning) {
  plat::Dict frames;
  for (const auto& [status, n] : samples.counts) frames[frameStatusName(status, "status")] = n;
  plat::Value lastFrameAge;
  if (const uint64_t last = samples.lastFrameTicks; last != 0) {
    const uint64_t at = now();
    lastFrameAge = static_cast<int64_t>(ticksToNs(at >= last ? at - last : 0) / 1e9);
  }

  const std::set<std::string> current = Soak::promptWindows();
  std::set<std::string> fresh;
  std::set_difference(current.begin(), current.end(), seenPromptWindows.begin(), seenPromptWindows.end(),
                      std::inserter(fresh, fresh.end()));
  seenPromptWindows = current;

  const std::optional<plat::Value> session = plat::desk::sessionDictionary();
  const auto uptime = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now() - started);

  plat::Dict fields{
      {"preflight", preflight},
      {"stream", wasRunning ? "running" : "stopped"},
      {"frames", plat::Value(std::move(frames))},
      {"lastFrameAgeS", std::move(lastFrameAge)},
      {"restarts", restarts},
      {"promptWindows", sortedTexts(current)},
      {"newPromptWindows", sortedTexts(fresh)},
      {"mainDisplayAsleep", plat::desk::isAsleep(plat::desk::mainDisplay())},
      {"screenLocked", sessionFlag(session, plat::desk::kSessionScreenIsLockedKey)},
      {"onConsole", sessionFlag(session, plat::desk::kSessionOnConsoleKey)},
      {"uptimeS", static_cast<int64_t>(uptime.count())},
  };
  if (!preflight) fields["alert"] = std::string(kSoakPreflightAlert);
  return fields;
}

}  // namespace pelio
