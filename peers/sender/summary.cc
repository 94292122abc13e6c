/*
 * Turns the run's counters and records into one JSON object and an exit status. toValue() builds
 * the object from the summary's own members, the assembled results and, for a judged stream run,
 * the stream report; toJSON() writes it as text. Latency percentiles are worked out only at that
 * point, from the full list of samples.
 */
#include "peers/sender/summary.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "platform/json/json_writer.h"

namespace pelio::peers {
namespace {

constexpr size_t kKeptReasons = 8;

// Keeps three decimals, so 12.34567 becomes 12.346.
plat::Value rounded(double v) { return plat::Value(std::round(v * 1000) / 1000); }

// A missing value becomes null, so its key stays in the summary.
template <typename T>
plat::Value orNull(const std::optional<T>& v) {
  return v ? plat::Value(*v) : plat::Value();
}

plat::Value counts(const std::map<std::string, int64_t>& m) {
  plat::Dict d;
  for (auto& [k, v] : m) d[k] = plat::Value(v);
  return plat::Value(std::move(d));
}

}  // namespace

// Nearest rank, without interpolation: of 10 values, p50 has rank 5 and p99 has rank ceil(9.9) =
// 10, the largest. The clamp lifts rank 0 (p = 0) to the smallest value. The list is taken by
// value because it is sorted here, which leaves the caller's order alone.
std::optional<double> percentile(std::vector<double> values, double p) {
  if (values.empty()) return std::nullopt;
  std::sort(values.begin(), values.end());
  auto rank = static_cast<size_t>(std::ceil(p / 100.0 * double(values.size())));
  return values[std::clamp<size_t>(rank, 1, values.size()) - 1];
}

// The count covers every bad message while the texts stop at kKeptReasons: 10 bad messages give a
// count of 10 and the first 8 reasons.
void Summary::badMessage(std::string reason) {
  ++badMessages;
  if (badMessageReasons.size() < kKeptReasons) badMessageReasons.push_back(std::move(reason));
}

// Only these counters decide the status. Others, such as incompleteFrames, codeMismatches and
// writeErrors, are reported without changing it, and stream violations count only when a stream
// report exists.
int Summary::exitStatus() const {
  bool clean = assembled.decodeErrors == 0 && headerErrors == 0 && badMessages == 0 && framingErrors == 0 &&
               (!stream || stream->violationCount == 0);
  return clean ? 0 : 1;
}

// Most keys are present in every run, with null, zero or an empty container where nothing was
// recorded. Only the stream keys at the end and some keys inside a request depend on the run.
plat::Value Summary::toValue() const {
  plat::Dict d;
  d["accepted"] = plat::Value(accepted);
  d["closedBy"] = plat::Value(closedBy);
  d["frames"] = plat::Value(assembled.frames);
  d["incompleteFrames"] = plat::Value(assembled.incompleteFrames);
  d["stripes"] = plat::Value(stripes);
  d["bytes"] = plat::Value(bytes);
  d["linkBytes"] = plat::Value(linkBytes);
  d["headerErrors"] = plat::Value(headerErrors);
  d["headerFaults"] = counts(headerFaults);
  d["decodeErrors"] = plat::Value(assembled.decodeErrors);
  d["decodeFaults"] = counts(assembled.decodeFaults);
  d["keyFrames"] = plat::Value(keyFrames);
  plat::Array byStripe;
  for (int64_t n : keyFramesByStripe) byStripe.emplace_back(n);
  d["keyFramesByStripe"] = plat::Value(std::move(byStripe));
  d["refreshFrames"] = plat::Value(refreshFrames);
  d["repeatFrames"] = plat::Value(repeatFrames);
  d["sharpFrames"] = plat::Value(sharpFrames);
  d["hevc"] = plat::Value(hevc);
  d["configs"] = plat::Value(configs);
  d["lastConfig"] = lastConfig;
  d["badMessages"] = plat::Value(badMessages);
  plat::Array reasons(badMessageReasons.begin(), badMessageReasons.end());
  d["badMessageReasons"] = plat::Value(std::move(reasons));
  d["framingErrors"] = plat::Value(framingErrors);
  d["partialBytesAtEnd"] = plat::Value(partialBytesAtEnd);
  d["phases"] = plat::Value(phases);
  d["lastPhase"] = orNull(lastPhase);
  d["cursors"] = plat::Value(cursors);
  d["lastCursor"] = lastCursor;
  d["stillMotions"] = plat::Value(stillMotions);
  d["stillFrames"] = plat::Value(stillFrames);
  d["stillRevision"] = plat::Value(stillRevision);
  d["stillsRead"] = plat::Value(stillsRead);
  d["stillReadErrors"] = plat::Value(stillReadErrors);
  if (lastStillDigest) {
    // Sixteen hex digits and the terminating zero. As text the digest keeps all 64 bits, which a
    // JSON reader holding numbers as doubles would round above 2^53; 42 is written as
    // 000000000000002a.
    char hex[17];
    std::snprintf(hex, sizeof hex, "%016llx", static_cast<unsigned long long>(*lastStillDigest));
    d["lastStillDigest"] = plat::Value(hex);
  } else {
    d["lastStillDigest"] = plat::Value();
  }
  d["lastStillError"] = plat::Value(lastStillError);
  d["ends"] = plat::Value(ends);
  d["unknownTypes"] = plat::Value(unknownTypes);
  d["codes"] = plat::Value(assembled.codes);
  d["lastCode"] = orNull(assembled.lastCode);
  d["codeMismatches"] = plat::Value(assembled.codeMismatches);
  auto p50 = percentile(assembled.latenciesMs, 50);
  auto p99 = percentile(assembled.latenciesMs, 99);
  d["latencyMsP50"] = p50 ? rounded(*p50) : plat::Value();
  d["latencyMsP99"] = p99 ? rounded(*p99) : plat::Value();
  plat::Array mbps;
  // Bytes of one second to megabits: 2,500,000 bytes give 20.
  for (int64_t b : bytesBySecond) mbps.push_back(rounded(double(b) * 8 / 1e6));
  d["bitrateMbpsBySecond"] = plat::Value(std::move(mbps));
  plat::Array reqs;
  for (const RequestRecord& r : requests) {
    plat::Dict q;
    q["what"] = plat::Value(r.what);
    q["atS"] = rounded(r.atSeconds);
    q["type"] = plat::Value(int(r.type));
    if (r.stripe) q["stripe"] = plat::Value(int(*r.stripe));
    // An empty answerKey leaves out both the answer flag and its time. Otherwise the flag is
    // written under that key even when false, and answerMs appears only once an answer came.
    if (!r.answerKey.empty()) {
      q[r.answerKey] = plat::Value(r.answered);
      if (r.answered) q["answerMs"] = rounded(r.answerMs);
    }
    reqs.emplace_back(std::move(q));
  }
  d["requests"] = plat::Value(std::move(reqs));
  d["acksSent"] = plat::Value(acksSent);
  d["writeErrors"] = plat::Value(writeErrors);
  d["decodeBacklogMaxBytes"] = plat::Value(decodeBacklogMaxBytes);
  d["pngWritten"] = plat::Value(assembled.pngWritten);
  d["pngError"] = plat::Value(assembled.pngError);
  // These keys are absent, not null, without a stream report, and frameCodes also needs the report
  // to hold a list; an empty list is still written.
  if (stream) {
    d["runDescription"] = stream->runDescription;
    d["phaseOrder"] = plat::Value(plat::Array(stream->phaseOrder.begin(), stream->phaseOrder.end()));
    d["ended"] = plat::Value(stream->ended);
    d["eof"] = plat::Value(stream->eof);
    d["violations"] = plat::Value(plat::Array(stream->violations.begin(), stream->violations.end()));
    if (stream->frameCodes)
      d["frameCodes"] = plat::Value(plat::Array(stream->frameCodes->begin(), stream->frameCodes->end()));
  }
  return plat::Value(std::move(d));
}

std::string Summary::toJSON() const {
  // Every member is a finite number, a text from this program or parsed
  // JSON, so the writer always has a text for it.
  return plat::json::write(toValue()).value_or("{}");
}

}  // namespace pelio::peers
