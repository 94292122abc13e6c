#pragma once

// What the sender saw, and the one line of compact JSON (sorted keys) it
// prints at the end. Keys:
//   "accepted", "closedBy" ("peer", "timeout", "close", "malformed",
//   "stop-reading", "protocol"), "frames", "incompleteFrames", "stripes",
//   "bytes" (Annex B bytes of stripes), "linkBytes" (everything read),
//   "headerErrors" with "headerFaults", "decodeErrors" with "decodeFaults",
//   "keyFrames", "keyFramesByStripe", "refreshFrames", "repeatFrames",
//   "sharpFrames", "hevc", "configs", "lastConfig", "badMessages",
//   "badMessageReasons", "framingErrors", "partialBytesAtEnd", "phases",
//   "lastPhase", "cursors", "lastCursor", "stillMotions", "stillFrames",
//   "stillRevision", "stillsRead", "stillReadErrors", "lastStillDigest",
//   "lastStillError", "ends", "unknownTypes", "codes", "lastCode",
//   "codeMismatches", "latencyMsP50", "latencyMsP99", "bitrateMbpsBySecond",
//   "requests", "acksSent", "writeErrors", "decodeBacklogMaxBytes",
//   "pngWritten", "pngError"; with --expect also "runDescription" (the
//   self-test's configuration with --expect selftest), "phaseOrder",
//   "ended", "eof", "violations", and with --expect selftest "frameCodes"
//   (stream_expectation.h).
//
//   Summary s = peer.run();
//   std::printf("%s\n", s.toJSON().c_str());
//   return s.exitStatus();
//
// Threads: a plain value.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "peers/sender/frame_assembler.h"
#include "peers/sender/stream_expectation.h"
#include "platform/core/value.h"

namespace pelio::peers {

// closedBy values.
inline constexpr char kClosedByPeer[] = "peer";
inline constexpr char kClosedByTimeout[] = "timeout";
inline constexpr char kClosedByClose[] = "close";
inline constexpr char kClosedByMalformed[] = "malformed";
inline constexpr char kClosedByStopReading[] = "stop-reading";
inline constexpr char kClosedByProtocol[] = "protocol";

// One request the sender sent, and whether the agent's answer to it came.
struct RequestRecord {
  std::string what;       // the cue text, or "ack-all" / "still-result"
  double atSeconds = 0;   // when it was sent, from the accept
  uint8_t type = 0;
  std::optional<uint8_t> stripe;
  uint64_t sentNs = 0;
  // The answer looked for, when the request has one: "keyAfterRequest" (a
  // key frame on that stripe), "refreshAfterRequest" (a refresh or key frame
  // on that stripe), "configAfterRequest" (a new configuration) or
  // "stillFrameAfterRequest" (a still-picture notice).
  std::string answerKey;
  bool answered = false;
  double answerMs = 0;
};

struct Summary {
  bool accepted = false;
  std::string closedBy = kClosedByTimeout;

  int64_t stripes = 0;
  int64_t bytes = 0;
  int64_t linkBytes = 0;
  int64_t headerErrors = 0;  // stripe messages with at least one fault
  std::map<std::string, int64_t> headerFaults;
  int64_t keyFrames = 0;
  std::vector<int64_t> keyFramesByStripe;
  int64_t refreshFrames = 0;
  int64_t repeatFrames = 0;
  int64_t sharpFrames = 0;
  int64_t hevc = 0;

  int64_t configs = 0;
  plat::Value lastConfig;
  int64_t badMessages = 0;  // non-stripe messages of the wrong form
  std::vector<std::string> badMessageReasons;  // the first few
  int64_t framingErrors = 0;
  int64_t partialBytesAtEnd = 0;
  int64_t phases = 0;
  std::optional<int> lastPhase;
  int64_t cursors = 0;
  plat::Value lastCursor;
  int64_t stillMotions = 0;
  int64_t stillFrames = 0;
  uint32_t stillRevision = 0;
  int64_t stillsRead = 0;
  int64_t stillReadErrors = 0;
  std::optional<uint64_t> lastStillDigest;
  std::string lastStillError;
  int64_t ends = 0;
  int64_t unknownTypes = 0;

  std::vector<int64_t> bytesBySecond;  // Annex B bytes per second from the accept
  std::vector<RequestRecord> requests;
  int64_t acksSent = 0;
  int64_t writeErrors = 0;
  int64_t decodeBacklogMaxBytes = 0;

  FrameAssembler::Counts assembled;
  std::optional<StreamReport> stream;  // with --expect

  // Records a reason of a bad message, keeping the first few.
  void badMessage(std::string reason);
  std::string toJSON() const;
  plat::Value toValue() const;
  // 0 when every stripe decoded, no header was faulty, the agent's
  // messages were well formed and a stream run broke no rule; 1 otherwise.
  int exitStatus() const;
};

// Nearest-rank percentile (p in 0..100) of the values; nullopt when empty.
std::optional<double> percentile(std::vector<double> values, double p);

}  // namespace pelio::peers
