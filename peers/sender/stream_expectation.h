#pragma once

// The sender's checks of one run of the agent's "stream" command
// (--expect stream): the run description first, as compact JSON with sorted
// keys and exactly its eight keys; the first frame's stripes before phase 0;
// phases 0 to 4 once each, in order, their times never going back; every
// frame with one stripe per entry of the description's "stripes"; the end
// message (no body) after the last stripe and then the end of the stream;
// no cursor or still-picture messages. Each rule broken adds a violation.
//
//   StreamExpectation expect(options.run);
//   expect.message(m);                  // every message, in arrival order
//   expect.finish(closedBy == "peer");  // the agent closed the link
//   StreamReport report = expect.report();
//
// Whether each stripe decodes is the decoder's part of the summary.
//
// Threads: used by one thread (the sender's reader).

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "peers/sender/frame_reader.h"
#include "platform/core/value.h"

namespace pelio::peers {

// The run description's keys, sorted.
inline constexpr const char* kRunDescriptionKeys[] = {"bitrateMbps", "build",  "codec", "height",
                                                      "phasesSeconds", "run", "stripes", "width"};
// Violations kept in the summary; later ones are only counted.
inline constexpr size_t kKeptViolations = 32;
// Frames missing stripes that may be open at once before the oldest counts
// as incomplete (two stripes of neighbouring frames may interleave).
inline constexpr size_t kOpenFrames = 64;

struct StreamReport {
  plat::Value runDescription;  // null until a valid one came
  std::vector<int64_t> phaseOrder;
  bool ended = false;  // the end message came
  bool eof = false;    // the agent closed the link
  std::vector<std::string> violations;
  int64_t violationCount = 0;
};

class StreamExpectation {
 public:
  explicit StreamExpectation(std::optional<std::string> run);

  void message(const LinkMessage& m);
  void finish(bool eof);
  const StreamReport& report() const { return report_; }

 private:
  void violation(std::string text);
  void config(const LinkMessage& m);
  void phase(const LinkMessage& m);
  void stripe(const LinkMessage& m);
  void end(const LinkMessage& m);
  void closeFrame(uint32_t frame, const std::set<int64_t>& stripes);

  const std::optional<std::string> run_;
  StreamReport report_;
  int64_t messages_ = 0;
  std::optional<size_t> stripes_;  // from the run description
  std::optional<uint64_t> lastPhaseNs_;
  int64_t completeFrames_ = 0;
  std::map<uint32_t, std::set<int64_t>> open_;  // frame → stripes seen
};

}  // namespace pelio::peers
