#include "bench/session/session_phase.h"

#include <chrono>
#include <cstdio>
#include <sstream>
#include <thread>

#include "bench/support/child_program.h"
#include "bench/support/process_cpu.h"
#include "bench/support/sender_child.h"
#include "peers/drawer/drawer_displays.h"
#include "platform/desktop/displays.h"
#include "platform/json/json_parser.h"
#include "platform/json/json_writer.h"

namespace pelio::bench {

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr char kSessionId[] = "bench-session";
// The agent log's line that says the first capture start is done.
constexpr char kStreamingText[] = "session bench-session: streaming display ";
// The session's end text for its cancel file.
constexpr char kCancelledEnd[] = "command withdrawn or pelio-host closed the stream";
// A 3024 x 1890 display at 2 pixels per point and 120 Hz: the size of the
// pipeline benchmark's display.
constexpr int64_t kPointsWide = 1512, kPointsHigh = 945;
constexpr double kHz = 120;
// Twice the refresh rate, so every refresh finds the window moved (one draw
// per refresh would beat against the refresh and leave some unchanged);
// a quarter of the display's area, as the pipeline benchmark's window.
constexpr char kDrawerFps[] = "240";
constexpr char kDrawerSize[] = "756x472";
// Up to the first capture start: link, display, settle and capture start
// share a 10 s budget in the agent; a little more here.
constexpr double kStartSeconds = 15;
constexpr double kTeardownSeconds = 20;

double msBetween(Clock::time_point a, Clock::time_point b) {
  return std::chrono::duration<double, std::milli>(b - a).count();
}

// Polls `done` every millisecond until it is true or `seconds` have passed.
template <typename Done>
bool pollFor(double seconds, Done done) {
  const auto end = Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
  for (;;) {
    if (done()) return true;
    if (Clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

std::string sessionCommand(const fs::path& socket) {
  const plat::Dict vd{
      {"name", plat::Value("Pelio")},
      {"hiDPI", plat::Value(int64_t{1})},
      {"modes", plat::Value(plat::Array{plat::Value(plat::Array{plat::Value(kPointsWide), plat::Value(kPointsHigh),
                                                                plat::Value(kHz)})})},
      {"wantPixels", plat::Value(plat::Array{plat::Value(kPointsWide * 2), plat::Value(kPointsHigh * 2)})},
      {"wantPoints", plat::Value(plat::Array{plat::Value(kPointsWide), plat::Value(kPointsHigh)})},
      {"wantHz", plat::Value(kHz)},
      {"maxPixels", plat::Value(plat::Array{plat::Value(int64_t{3840}), plat::Value(int64_t{2400})})},
  };
  // Every other argument at the session's default: H.264, 30 Mbit/s, the
  // default stripes, the cursor as images.
  const plat::Dict args{{"sock", plat::Value(socket.string())}, {"vd", plat::Value(vd)}};
  const plat::Dict command{
      {"cmd", plat::Value("session")}, {"id", plat::Value(kSessionId)}, {"args", plat::Value(args)}};
  return plat::json::write(plat::Value(command)).value_or("{}");
}

std::optional<double> number(const plat::Value& dict, std::string_view key) {
  const plat::Value* v = dict.find(key);
  return v ? v->asNumber() : std::nullopt;
}

std::string text(const std::optional<plat::Value>& dict, std::string_view key) {
  if (!dict) return "?";
  const plat::Value* v = dict->find(key);
  if (!v) return "-";
  if (const std::string* s = v->asString()) return *s;
  return plat::json::write(*v, plat::json::Form::compact, plat::json::TopLevel::any).value_or(v->description());
}

std::vector<std::string> sessionLines(const fs::path& log) {
  std::vector<std::string> lines;
  std::istringstream in(readOutput(log));
  for (std::string line; std::getline(in, line);) {
    if (line.find(std::string("session ") + kSessionId) != std::string::npos) lines.push_back(line);
  }
  return lines;
}

// What the agent and the drawer used of the machine while the session
// streamed: read at the start of the span and again at its end.
struct CpuReading {
  Clock::time_point at = Clock::now();
  std::optional<double> agent, drawer;
  CpuReading(pid_t agentPid, pid_t drawerPid) : agent(cpuSecondsOf(agentPid)), drawer(cpuSecondsOf(drawerPid)) {}
};

void noteCpu(const CpuReading& from, const CpuReading& to, SessionFigures& f) {
  f.cpuSpanSeconds = std::chrono::duration<double>(to.at - from.at).count();
  if (from.agent && to.agent) f.agentCpuSeconds = *to.agent - *from.agent;
  if (from.drawer && to.drawer) f.drawerCpuSeconds = *to.drawer - *from.drawer;
}

// From the command file to the first capture start: the agent connects to
// the sender (which then takes its socket file away), then logs its
// streaming line. The session's virtual display, or nullopt with f.error.
std::optional<plat::desk::DisplayId> startSession(AgentWorld& world, const SenderChild& sender,
                                                  Clock::time_point dropped, SessionFigures& f) {
  const fs::path result = world.resultFile(kSessionId);
  if (!pollFor(kStartSeconds, [&] { return !sender.listening() || fs::exists(result); }) || fs::exists(result)) {
    f.error = "the agent did not connect to the sender";
    return std::nullopt;
  }
  f.connectMs = msBetween(dropped, Clock::now());
  const bool streaming = pollFor(kStartSeconds, [&] {
    if (fs::exists(result)) return true;
    // The log is read whole: a few times a millisecond would be wasteful.
    std::this_thread::sleep_for(std::chrono::milliseconds(4));
    return readOutput(world.agentLog()).find(kStreamingText) != std::string::npos;
  });
  if (!streaming || fs::exists(result)) {
    f.error = "the session did not start streaming";
    return std::nullopt;
  }
  auto display = peers::firstPelioDisplay();
  if (!display) f.error = "no Pelio display on the desktop while streaming";
  return display;
}

// From the cancel file to the result file, noting when the display went off
// line on the way; that moment, or the result's when it never did.
Clock::time_point endSession(AgentWorld& world, std::optional<plat::desk::DisplayId> display, SessionFigures& f) {
  const fs::path result = world.resultFile(kSessionId);
  const Clock::time_point cancelled = Clock::now();
  world.cancel(kSessionId);
  std::optional<Clock::time_point> gone;
  const bool ended = pollFor(kTeardownSeconds, [&] {
    if (!gone && (!display || !plat::desk::isOnline(*display))) gone = Clock::now();
    return fs::exists(result);
  });
  const Clock::time_point resulted = Clock::now();
  f.teardownMs = msBetween(cancelled, resulted);
  if (!gone) gone = resulted;
  f.cancelToDisplayGoneMs = msBetween(cancelled, *gone);
  if (!ended) {
    if (f.error.empty()) f.error = "no result file within " + std::to_string(int(kTeardownSeconds)) + " s";
    return *gone;
  }
  if (auto parsed = plat::json::parse(readOutput(result))) f.result = *parsed.value;
  return *gone;
}

// The sender's figures. The first stripe: the sender asked for a key frame
// on stripe 0 right after the accept, and the session's first stripe there
// is a key frame, so the request's answer time is that stripe's arrival.
void readSender(const plat::Value& s, Clock::time_point dropped, Clock::time_point gone, SessionFigures& f) {
  f.frames = static_cast<int64_t>(number(s, "frames").value_or(0));
  f.p50ms = number(s, "latencyMsP50");
  f.p99ms = number(s, "latencyMsP99");
  std::optional<double> sentS, answerMs;
  if (const plat::Value* requests = s.find("requests"); requests && requests->asArray()) {
    for (const plat::Value& r : *requests->asArray()) {
      const plat::Value* answered = r.find("keyAfterRequest");
      if (!answered || answered->asBool() != true) continue;
      sentS = number(r, "atS");
      answerMs = number(r, "answerMs");
      break;
    }
  }
  if (!sentS || !answerMs) {
    f.error = "the sender saw no key frame on stripe 0";
    return;
  }
  f.firstStripeMs = f.connectMs + *sentS * 1000 + *answerMs;
  const Clock::time_point firstStripe =
      dropped + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double, std::milli>(f.firstStripeMs));
  f.streamSeconds = std::chrono::duration<double>(gone - firstStripe).count();
}

}  // namespace

double SessionFigures::agentCpuMsPerFrame() const {
  const double frames = fps() * cpuSpanSeconds;
  return frames > 0 ? agentCpuSeconds * 1000 / frames : 0;
}

SessionFigures runSessionPhase(AgentWorld& world, double seconds) {
  SessionFigures f;
  SenderChild sender(world.dir() / "video.sock", seconds + 120, {"key:0@0"});
  if (!sender.waitListening(10)) {
    f.error = "the sender does not listen: " + sender.stdErr();
    return f;
  }
  ChildProgram drawer(PELIO_DRAWER_PATH,
                      {"--display", "pelio", "--fps", kDrawerFps, "--size", kDrawerSize, "--wait-seconds", "30"},
                      world.dir() / "drawer");
  if (!drawer.spawned()) {
    f.error = "no drawer: " + drawer.spawnError();
    return f;
  }

  const Clock::time_point dropped = Clock::now();
  world.command(kSessionId, sessionCommand(sender.socketPath()));
  const auto display = startSession(world, sender, dropped, f);
  if (f.error.empty()) {
    const CpuReading from(world.agentPid(), drawer.pid());
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    noteCpu(from, CpuReading(world.agentPid(), drawer.pid()), f);
  }
  const Clock::time_point gone = endSession(world, display, f);

  // The session's end finished the link; the sender then prints its summary.
  f.senderStatus = describe(sender.waitExit(30));
  f.sender = sender.summary(0);
  drawer.terminate();
  f.drawerStatus = describe(drawer.waitExit(5));
  f.drawer = drawer.lastJSONLine();
  f.agentLines = sessionLines(world.agentLog());
  if (!f.error.empty()) return f;

  if (!f.sender) {
    f.error = "no summary from the sender: " + sender.stdErr();
    return f;
  }
  readSender(*f.sender, dropped, gone, f);
  const std::string end = text(f.result, "end");
  if (f.error.empty() && end != kCancelledEnd) f.error = "the session ended with: " + end;
  return f;
}

void printSession(const SessionFigures& f) {
  for (const std::string& line : f.agentLines) std::printf("  agent| %s\n", line.c_str());
  if (!f.error.empty()) std::printf("session: FAILED: %s\n", f.error.c_str());
  std::printf("session: end \"%s\", error %s, failure %s, capture restarts %s\n", text(f.result, "end").c_str(),
              text(f.result, "error").c_str(), text(f.result, "failure").c_str(),
              text(f.result, "captureRestarts").c_str());
  std::printf("session: command file -> agent connected %.1f ms -> first stripe at the sender %.1f ms\n", f.connectMs,
              f.firstStripeMs);
  std::printf("session: %.2f s from the first stripe to the display's end: %lld frames decoded (%.1f fps)\n",
              f.streamSeconds, (long long)f.frames, f.fps());
  std::printf("session: latency capture -> last stripe at the sender: p50 %s ms, p99 %s ms\n",
              text(f.sender, "latencyMsP50").c_str(), text(f.sender, "latencyMsP99").c_str());
  std::printf("session: sender (exit %s): incomplete %s, decode errors %s, header errors %s, key frames %s, "
              "configs %s, closed by %s\n",
              f.senderStatus.c_str(), text(f.sender, "incompleteFrames").c_str(),
              text(f.sender, "decodeErrors").c_str(), text(f.sender, "headerErrors").c_str(),
              text(f.sender, "keyFrames").c_str(), text(f.sender, "configs").c_str(),
              text(f.sender, "closedBy").c_str());
  std::printf("session: CPU over %.1f s of streaming: agent %.2f ms per delivered frame (%.0f %% of a core), "
              "drawer %.0f %% of a core\n",
              f.cpuSpanSeconds, f.agentCpuMsPerFrame(),
              f.cpuSpanSeconds > 0 ? f.agentCpuSeconds / f.cpuSpanSeconds * 100 : 0.0,
              f.cpuSpanSeconds > 0 ? f.drawerCpuSeconds / f.cpuSpanSeconds * 100 : 0.0);
  std::printf("session: pipeline counters %s\n", text(f.result, "pipeline").c_str());
  std::printf("session: drawer (exit %s) %s\n", f.drawerStatus.c_str(),
              f.drawer ? plat::json::write(*f.drawer).value_or("?").c_str() : "no summary");
  std::printf("session: cancel file -> display off line %.1f ms -> result file %.1f ms\n", f.cancelToDisplayGoneMs,
              f.teardownMs);
}

}  // namespace pelio::bench
