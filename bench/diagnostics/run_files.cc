/*
 * Turns the result of a run command and the CSV files in its folder into the figures the benchmark
 * reports. readRunFiles() gathers phase starts, the tick length, frame rows and helper commits
 * into a RunFiles, and the functions after it compute from that alone. Times stay in host ticks
 * until a cost or latency is converted with nsPerTick. Phases are cut by from() and to(), except
 * that completeInMotion() goes by the phase number stored in each row.
 */
#include "bench/diagnostics/run_files.h"

#include <algorithm>
#include <charconv>
#include <filesystem>
#include <sstream>
#include <string_view>

#include "bench/support/child_program.h"

namespace pelio::bench {

namespace {

namespace fs = std::filesystem;

// In order of time: to() takes the start of the next entry as a phase's end, and "motion" at index
// 1 matches the phase number that completeInMotion() tests.
constexpr const char* kPhases[] = {"warmup", "motion", "settle", "idle", "end"};

// The first `count` comma-separated fields of a line as integers; false
// when one is missing or not a number.
template <typename T>
bool integerFields(std::string_view line, size_t count, std::vector<T>& out) {
  out.clear();
  while (out.size() < count) {
    const size_t comma = line.find(',');
    const std::string_view field = line.substr(0, comma);
    T v{};
    auto [end, ec] = std::from_chars(field.data(), field.data() + field.size(), v);
    // The whole field must be a number, so an empty field, "12x" or a leading space rejects the
    // line. Fields past `count` are never looked at.
    if (ec != std::errc() || end != field.data() + field.size()) return false;
    out.push_back(v);
    if (comma == std::string_view::npos) break;
    line.remove_prefix(comma + 1);
  }
  return out.size() == count;
}

// Every line after the header of a file.
std::vector<std::string> bodyLines(const fs::path& file) {
  std::vector<std::string> lines;
  std::istringstream in(readOutput(file));
  std::string line;
  std::getline(in, line);
  while (std::getline(in, line))
    if (!line.empty()) lines.push_back(line);
  return lines;
}

// frames.csv:
// i,phase,status,display_time,arrival,pts,submit,enc_out,read_done,...
std::vector<FrameRow> frameRows(const fs::path& file) {
  std::vector<FrameRow> rows;
  std::vector<int64_t> f;
  for (const std::string& line : bodyLines(file)) {
    // A line with fewer than nine integer fields, such as one cut short, is skipped without an
    // error.
    if (!integerFields(line, 9, f)) continue;
    rows.push_back({f[1], f[2], uint64_t(f[4]), uint64_t(f[6]), uint64_t(f[7]), uint64_t(f[8])});
  }
  return rows;
}

// motion.csv: counter,cb_start,commit,...
std::vector<uint64_t> commitTicks(const fs::path& file) {
  std::vector<uint64_t> commits;
  std::vector<uint64_t> f;
  for (const std::string& line : bodyLines(file))
    if (integerFields(line, 3, f) && f[2] != 0) commits.push_back(f[2]);
  std::sort(commits.begin(), commits.end());
  return commits;
}

std::optional<double> number(const plat::Value& v, std::string_view key) {
  const plat::Value* found = v.find(key);
  return found ? found->asNumber() : std::nullopt;
}

// The end is exclusive, so a tick equal to the start of "settle" is not counted in "motion".
bool inPhase(const RunFiles& run, uint64_t t, const std::string& phase) {
  return t >= run.from(phase) && t < run.to(phase);
}

}  // namespace

uint64_t RunFiles::from(const std::string& phase) const {
  auto it = phaseStart.find(phase);
  return it == phaseStart.end() ? 0 : it->second;
}

uint64_t RunFiles::to(const std::string& phase) const {
  for (size_t i = 0; i + 1 < std::size(kPhases); ++i)
    if (phase == kPhases[i]) return from(kPhases[i + 1]);
  // Reached for "end" and for unknown names, which have no following phase. A known phase whose
  // successor has no recorded start gets 0 from from() instead, which leaves its span empty.
  return UINT64_MAX;
}

RunFiles readRunFiles(const plat::Value& result) {
  RunFiles run;
  const plat::Value* dir = result.find("dir");
  const plat::Value* starts = result.find("phaseStartTicks");
  if (!dir || !dir->asString() || !starts) {
    const plat::Value* error = result.find("error");
    run.error = error && error->asString() ? "the run failed: " + *error->asString() : "the result has no run";
    return run;
  }
  for (const char* phase : kPhases)
    if (auto t = number(*starts, phase)) run.phaseStart[phase] = static_cast<uint64_t>(*t);
  if (const plat::Value* tb = result.find("timebase")) {
    const double numer = number(*tb, "numer").value_or(1), denom = number(*tb, "denom").value_or(1);
    // A timebase of 125/3 gives about 41.67 ns per tick; a zero or negative part leaves the
    // default in place.
    if (numer > 0 && denom > 0) run.nsPerTick = numer / denom;
  }
  const fs::path folder = *dir->asString();
  run.rows = frameRows(folder / "frames.csv");
  run.commits = commitTicks(folder / "motion.csv");
  // Only missing frame rows count as an error. Without commits the run stays readable and keepUp()
  // gives 0.
  if (run.rows.empty()) run.error = "no rows in " + (folder / "frames.csv").string();
  return run;
}

int64_t completeInMotion(const RunFiles& run) {
  return std::count_if(run.rows.begin(), run.rows.end(),
                       [](const FrameRow& r) { return r.phase == 1 && r.status == 0; });
}

int64_t commitsInMotion(const RunFiles& run) {
  return std::count_if(run.commits.begin(), run.commits.end(), [&](uint64_t t) { return inPhase(run, t, "motion"); });
}

double keepUp(const RunFiles& run) {
  const int64_t commits = commitsInMotion(run);
  // 1140 complete frames for 1200 commits give 0.95.
  return commits > 0 ? double(completeInMotion(run)) / double(commits) : 0;
}

// Covers complete frames of every phase, not just motion. The comparison with arrival keeps the
// unsigned difference from wrapping; at 125/3 ns per tick, 24,000 ticks come to 1000 us.
std::vector<double> handlerCostUs(const RunFiles& run) {
  std::vector<double> us;
  // A complete frame without a picture has no read_done.
  for (const FrameRow& r : run.rows)
    if (r.status == 0 && r.readDone != 0 && r.readDone >= r.arrival)
      us.push_back(double(r.readDone - r.arrival) * run.nsPerTick / 1e3);
  return us;
}

std::vector<double> encoderLatencyMs(const RunFiles& run) {
  std::vector<double> ms;
  for (const FrameRow& r : run.rows) {
    // A frame without output has encOut 0, which is below any nonzero submit and so drops out
    // here. Submission decides the phase: a frame submitted in motion counts even if its output
    // comes during settle.
    if (r.submit == 0 || r.encOut < r.submit || !inPhase(run, r.submit, "motion")) continue;
    ms.push_back(double(r.encOut - r.submit) * run.nsPerTick / 1e6);
  }
  return ms;
}

}  // namespace pelio::bench
