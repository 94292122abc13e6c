#pragma once

// The sender's checks of one run of the agent's "stream" command
// (--expect stream): the run description first, as compact JSON with sorted
// keys and exactly its eight keys; the first frame's stripes before phase 0;
// phases 0 to 4 once each, in order, their times never going back; every
// frame with one stripe per entry of the description's "stripes"; the end
// message (no body) after the last stripe and then the end of the stream;
// no cursor or still-picture messages. Each rule broken adds a violation.
//
// A run of the stream self-test (--expect selftest) keeps the framing,
// stripe, end and message-kind rules, with its own configuration and
// phases: first exactly {"codec":C,"height":1890,"selftest":true,
// "stripes":[{"h":960,"y":0},{"h":930,"y":960}],"width":3024} (C a text);
// phase 1 before any stripe, then phases 3 and 4, stamped about 2 s apart;
// the frame code in the headers of frames that are not repeats rising on
// every stripe; a key frame on a stripe after each key request to it. It
// may have no frame at all (a run of 0 s).
//
//   StreamExpectation expect(ExpectedRun::streamCommand, options.run);
//   expect.message(m);                  // every message, in arrival order
//   expect.keyRequestUnanswered(1);     // the peer's requests, at the end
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
#include "peers/sender/stripe_header.h"
#include "platform/core/value.h"

namespace pelio::peers {

// The run description's keys, sorted.
inline constexpr const char* kRunDescriptionKeys[] = {"bitrateMbps", "build",  "codec", "height",
                                                      "phasesSeconds", "run", "stripes", "width"};
// The stream self-test's fixed configuration and its gap between phases 3
// and 4 (the test sleeps 2 s; a loaded machine may stretch that).
inline constexpr const char* kSelfTestConfigKeys[] = {"codec", "height", "selftest", "stripes", "width"};
inline constexpr double kSelfTestPhaseGapMinS = 1.9;
inline constexpr double kSelfTestPhaseGapMaxS = 10;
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
  // A self-test run: the frame codes of stripe 0's frames that are not
  // repeats, in arrival order (so a test sees which frames were sent).
  std::optional<std::vector<int64_t>> frameCodes;
};

enum class ExpectedRun { streamCommand, streamSelfTest };

class StreamExpectation {
 public:
  // run: the id a stream command's description must name (none: any).
  StreamExpectation(ExpectedRun kind, std::optional<std::string> run);

  void message(const LinkMessage& m);
  // A key request to the stripe that no key frame answered: a violation
  // of a self-test run (a stream command run does not judge requests).
  void keyRequestUnanswered(uint8_t stripe);
  void finish(bool eof);
  const StreamReport& report() const { return report_; }

 private:
  void violation(std::string text);
  void config(const LinkMessage& m);
  void selfTestConfig(const LinkMessage& m);
  void phase(const LinkMessage& m);
  void selfTestPhase(int64_t phase, uint64_t ns);
  void risingCode(const StripeHeader& h);
  void stripe(const LinkMessage& m);
  void end(const LinkMessage& m);
  void closeFrame(uint32_t frame, const std::set<int64_t>& stripes);

  const ExpectedRun kind_;
  const std::optional<std::string> run_;
  StreamReport report_;
  int64_t messages_ = 0;
  std::optional<size_t> stripes_;  // from the run description
  std::optional<uint64_t> lastPhaseNs_;
  int64_t completeFrames_ = 0;
  std::map<uint32_t, std::set<int64_t>> open_;  // frame → stripes seen
  int64_t stripeMessages_ = 0;
  std::map<int64_t, int32_t> lastCode_;  // stripe → code of its last non-repeat frame
};

}  // namespace pelio::peers
