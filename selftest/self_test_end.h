#pragma once

// How a self-test speaks and ends. A self-test owns its process: it prints
// its lines on standard output as it goes, names a failed check in one line
// on standard error, and ends through the runtime's one exit, which flushes
// both streams.
//
//   require(frames == 2, "video selftest: h264 delivered " + std::to_string(frames) + " frames");
//   sayLine("video selftest: 52 checks passed");
//   endSelfTest(0);
//
// Any thread. The ending calls never return in the product; under the
// runtime's test exit hook they abort after recording the status, since a
// self-test has nothing left to do once it has ended.

#include <functional>
#include <string_view>

namespace pelio {

// One line (a line feed is added) on standard output, written at once.
void sayLine(std::string_view line);

// One line on standard error.
void sayErrorLine(std::string_view line);

[[noreturn]] void endSelfTest(int status);

// The failure line on standard error, then status 1.
[[noreturn]] void failSelfTest(std::string_view line);

// failSelfTest(failureLine) unless ok.
void require(bool ok, std::string_view failureLine);

// Runs a test body; an exception it lets out becomes the failure line
// "<name>: <what>" and status 1, never an abort. A body that returns (all
// self-tests end the process themselves) is a failure too.
[[noreturn]] void runGuarded(std::string_view name, const std::function<void()>& body);

}  // namespace pelio
