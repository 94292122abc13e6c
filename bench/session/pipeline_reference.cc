#include "bench/session/pipeline_reference.h"

#include <cstdlib>
#include <sstream>

#include "bench/support/child_program.h"

namespace pelio::bench {

namespace {

// The lines of the h264 stripes phase begin "h264 2 stripes (960+930): ";
// the whole-picture session's begin "h264 1 session (1890): ".
constexpr char kH264[] = "h264 ";
constexpr char kStripes[] = " stripes (";
// "... (sender): p50 4.1 ms, p99 7.9 ms; ..." and "...: CPU 19.9 ms per delivered frame ...".
constexpr char kSenderLatency[] = "latency capture -> last stripe at the sender (sender): p50 ";
constexpr char kCpu[] = ": CPU ";

std::optional<double> leadingNumber(const std::string& text) {
  char* end = nullptr;
  const double v = std::strtod(text.c_str(), &end);
  if (end == text.c_str()) return std::nullopt;
  return v;
}

// The number right after `marker` in `line`, if the line holds the marker.
std::optional<double> numberAfter(const std::string& line, const std::string& marker) {
  const size_t at = line.find(marker);
  if (at == std::string::npos) return std::nullopt;
  return leadingNumber(line.substr(at + marker.size()));
}

// The sender's latency and the CPU per frame of the h264 stripes phase.
void readH264Line(const std::string& line, PipelineReference& ref) {
  if (line.rfind(kH264, 0) != 0 || line.find(kStripes) == std::string::npos) return;
  if (auto p50 = numberAfter(line, kSenderLatency); p50 && !ref.senderP50ms) {
    ref.senderP50ms = p50;
    ref.senderP99ms = numberAfter(line.substr(line.find(kSenderLatency)), ", p99 ");
  }
  if (auto cpu = numberAfter(line, kCpu); cpu && !ref.cpuMsPerFrame) ref.cpuMsPerFrame = cpu;
}

}  // namespace

std::optional<double> resultValue(const std::string& line, const std::string& key) {
  std::istringstream words(line);
  for (std::string word; words >> word;) {
    if (word.size() > key.size() && word.compare(0, key.size(), key) == 0 && word[key.size()] == '=') {
      return leadingNumber(word.substr(key.size() + 1));
    }
  }
  return std::nullopt;
}

PipelineReference runPipelineReference(double seconds, const std::filesystem::path& stem) {
  PipelineReference ref;
  ChildProgram child(PELIO_BENCH_PIPELINE_PATH, {std::to_string(seconds)}, stem);
  if (!child.spawned()) {
    ref.error = child.spawnError();
    return ref;
  }
  // Three phases of `seconds` after a second of warm-up each, and their
  // starts and ends.
  const auto status = child.waitExit(3 * (seconds + 1) + 120);
  std::istringstream out(child.stdOut());
  std::optional<std::string> result;
  for (std::string line; std::getline(out, line);) {
    ref.lines.push_back(line);
    if (line.rfind("RESULT ", 0) == 0) result = line;
    readH264Line(line, ref);
  }
  if (!result) {
    ref.error = "no RESULT line (exit " + describe(status) + "): " + child.stdErr();
    return ref;
  }
  ref.fps = resultValue(*result, "fps").value_or(0);
  ref.logP50ms = resultValue(*result, "p50ms").value_or(0);
  ref.logP99ms = resultValue(*result, "p99ms").value_or(0);
  if (!status || !status->exited() || status->code != 0) ref.error = "it ended with " + describe(status);
  return ref;
}

namespace {

// A figure a run did not give is nullopt, or 0 for the RESULT line's.
std::optional<double> meanOf(std::optional<double> a, std::optional<double> b) {
  if (a && b) return (*a + *b) / 2;
  return a ? a : b;
}

double meanOf(double a, double b) {
  if (a > 0 && b > 0) return (a + b) / 2;
  return a > 0 ? a : b;
}

}  // namespace

PipelineReference mean(const PipelineReference& a, const PipelineReference& b) {
  PipelineReference m;
  m.error = a.error.empty() || b.error.empty() ? a.error + b.error : a.error + "; " + b.error;
  m.fps = meanOf(a.fps, b.fps);
  m.logP50ms = meanOf(a.logP50ms, b.logP50ms);
  m.logP99ms = meanOf(a.logP99ms, b.logP99ms);
  m.senderP50ms = meanOf(a.senderP50ms, b.senderP50ms);
  m.senderP99ms = meanOf(a.senderP99ms, b.senderP99ms);
  m.cpuMsPerFrame = meanOf(a.cpuMsPerFrame, b.cpuMsPerFrame);
  m.lines = a.lines;
  m.lines.insert(m.lines.end(), b.lines.begin(), b.lines.end());
  return m;
}

}  // namespace pelio::bench
