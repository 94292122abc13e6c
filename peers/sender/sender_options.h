#pragma once

// The sender program's command line, parsed once into typed options:
//
//   sender --socket PATH [--seconds S] [--png FRAME:FILE] [--still-buf NAME]
//          [--scale S] [--ack-all] [--send WHAT@SECONDS ...]
//          [--expect stream [--run ID] | --expect selftest]
//
//   auto parsed = parseSenderOptions(args);   // args without the program name
//   if (!parsed.options) usage(parsed.error);  // exit status 2
//
// Threads: pure functions over values.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "peers/sender/cue.h"
#include "peers/sender/stream_expectation.h"

namespace pelio::peers {

// The agent copies at most 103 bytes of the path into its socket address, so
// a longer path could never be the one it connects to.
constexpr size_t kMaxSocketPath = 103;
// Without --seconds the sender waits an hour at most.
constexpr double kDefaultSeconds = 3600;

inline constexpr char kSenderUsage[] =
    "usage: sender --socket PATH [--seconds S] [--png FRAME:FILE] [--still-buf NAME] [--scale S] "
    "[--ack-all] [--send WHAT@SECONDS ...] [--expect stream [--run ID] | --expect selftest]";

struct SenderOptions {
  std::string socketPath;
  double seconds = kDefaultSeconds;  // from the accept (and again for the accept)
  std::optional<uint32_t> pngFrame;
  std::filesystem::path pngFile;
  std::string stillBuffer;  // shared-memory name of the still buffer; empty: none
  double scale = 1;         // places the visual code when the configuration has no "scale"
  bool ackAll = false;      // acknowledge every stripe that carries a token
  std::vector<Cue> cues;
  // Check the link as one run of the "stream" command or of the stream
  // self-test (stream_expectation.h); none: no such checks.
  std::optional<ExpectedRun> expect;
  std::optional<std::string> run;  // the run id a stream command's description must name
};

struct ParsedOptions {
  std::optional<SenderOptions> options;
  std::string error;
};

ParsedOptions parseSenderOptions(std::span<const std::string> args);

}  // namespace pelio::peers
