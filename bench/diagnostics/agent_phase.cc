#include "bench/diagnostics/agent_phase.h"

#include <chrono>
#include <memory>
#include <thread>
#include <variant>

#include "bench/diagnostics/bare_session.h"
#include "peers/drawer/drawer_displays.h"
#include "platform/desktop/displays.h"
#include "platform/json/json_writer.h"

namespace pelio::bench {

namespace {

constexpr double kWarmupSeconds = 2, kMotionSeconds = 10, kSettleSeconds = 1, kIdleSeconds = 2;
constexpr double kBitrate = 40e6;
constexpr double kFps = 120;
constexpr double kCursorSeconds = 5;
// Beyond the command's own length: the agent's watchdogs give a run 90 s
// more and the cursor command seconds × 3 + 90 s.
constexpr double kResultSlackSeconds = 100;
// The run's display comes up within its settle limit after the command
// file is taken.
constexpr double kDisplayWaitSeconds = 20;

std::string commandText(const std::string& cmd, const std::string& id, const plat::Dict& args) {
  const plat::Dict command{{"cmd", plat::Value(cmd)}, {"id", plat::Value(id)}, {"args", plat::Value(args)}};
  return plat::json::write(plat::Value(command)).value_or("{}");
}

plat::Dict runArgs(const std::string& codec) {
  plat::Dict args{{"warmupSeconds", kWarmupSeconds},
                  {"motionSeconds", kMotionSeconds},
                  {"settleSeconds", kSettleSeconds},
                  {"idleSeconds", kIdleSeconds},
                  {"codec", codec}};
  if (codec != "none") args["bitrateMbps"] = kBitrate / 1e6;
  return args;
}

double runSeconds() { return kWarmupSeconds + kMotionSeconds + kSettleSeconds + kIdleSeconds; }

// A command to its result; nullopt (with f.error) when none came.
std::optional<plat::Value> perform(AgentWorld& world, const std::string& cmd, const std::string& id,
                                   const plat::Dict& args, double seconds, AgentFigures& f) {
  world.command(id, commandText(cmd, id, args));
  auto result = world.waitResult(id, seconds + kResultSlackSeconds);
  if (!result && f.error.empty()) f.error = cmd + " " + id + ": no result file";
  return result;
}

RunFiles runFiles(const std::optional<plat::Value>& result, AgentFigures& f) {
  if (!result) return RunFiles{"no result", {}, {}, {}, 1};
  RunFiles run = readRunFiles(*result);
  if (!run.error.empty() && f.error.empty()) f.error = run.error;
  return run;
}

// Resident size at the end of the idle phase against the end of warmup.
std::optional<double> growthWithin(const MemoryWatch& watch, const RunFiles& run) {
  auto warm = watch.at(run.from("motion"));
  auto end = watch.at(run.from("end"));
  if (!warm || !end || !run.error.empty()) return std::nullopt;
  return end->residentMB - warm->residentMB;
}

// Until the display of the command before has gone: it retires a moment
// after that command's result.
void waitNoRunDisplay() {
  const auto end = std::chrono::steady_clock::now() + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                                          std::chrono::duration<double>(kDisplayWaitSeconds));
  while (peers::firstPelioDisplay() && std::chrono::steady_clock::now() < end)
    std::this_thread::sleep_for(peers::kDisplayPollInterval);
}

// The encoded run, with the bare session capturing its display from the
// moment the display is there until the run's result.
void encodedRun(AgentWorld& world, const MemoryWatch& watch, AgentFigures& f) {
  const std::string id = "run-h264";
  waitNoRunDisplay();
  world.command(id, commandText("run", id, runArgs("h264")));
  auto found = peers::findDrawerDisplay(peers::DisplayChoice::pelio, 0, kDisplayWaitSeconds,
                                        [](std::chrono::steady_clock::time_point t) {
                                          std::this_thread::sleep_until(t);
                                          return true;
                                        });
  std::shared_ptr<BareSession> bare;
  if (!found.id) {
    f.error = "no run display for the bare session: " + found.error;
  } else if (auto mode = plat::desk::currentMode(*found.id)) {
    auto made = BareSession::start(*found.id, mode->pixelWidth, mode->pixelHeight, kBitrate, kFps);
    if (auto* e = std::get_if<std::string>(&made))
      f.error = *e;
    else
      bare = std::get<std::shared_ptr<BareSession>>(made);
  }
  auto result = world.waitResult(id, runSeconds() + kResultSlackSeconds);
  if (bare) bare->stop();
  if (!result && f.error.empty()) f.error = "run " + id + ": no result file";
  f.encoded = runFiles(result, f);
  if (result) {
    if (const plat::Value* report = result->find("encoder")) f.encoderReport = *report;
  }
  if (bare) {
    f.bareLatencyMs = bare->latencyMs(f.encoded.from("motion"), f.encoded.to("motion"));
    f.bareSubmitted = bare->submitted();
    f.bareRefused = bare->refused();
  }
  f.encodedGrowthMB = growthWithin(watch, f.encoded);
}

}  // namespace

AgentFigures runAgentPhase(AgentWorld& world) {
  AgentFigures f;
  MemoryWatch watch(world.agentPid());
  f.idleStart = watch.sampleNow();

  f.plain = runFiles(perform(world, "run", "run-none", runArgs("none"), runSeconds(), f), f);
  f.warm = watch.sampleNow();
  f.plainGrowthMB = growthWithin(watch, f.plain);

  encodedRun(world, watch, f);

  f.cursor = perform(world, "cursor", "cursor", {{"seconds", kCursorSeconds}}, kCursorSeconds * 3, f);
  f.idleEnd = watch.sampleNow();
  f.peakMB = watch.peakMB();
  return f;
}

}  // namespace pelio::bench
