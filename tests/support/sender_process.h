#pragma once

// The sender program (peers/sender) as a child process of a test: it
// listens on a socket in a fresh temporary directory of the test, runs its
// cues against whoever connects, and prints one JSON summary line when the
// link ends.
//
//   SenderProcess sender({.cues = {"key:1@1.5"}, .stillBuf = "/e2e-still"});
//   ASSERT_TRUE(sender.waitListening());
//   ... point the program under test at sender.socketPath() ...
//   auto summary = sender.summary(10);     // waits for the program's end
//   EXPECT_EQ(intOf(*summary, "decodeErrors"), 0);
//
// Threads: one test thread; nothing runs in the background.
// Destruction: kills a program still running and reaps it.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/core/value.h"
#include "platform/runtime/spawn.h"

namespace pelio::test {

struct SenderSetup {
  std::vector<std::string> cues;  // each one --send WHAT@SECONDS
  std::string stillBuf;           // --still-buf NAME; empty: none
  double seconds = 60;            // --seconds: the program's upper bound
  std::vector<std::string> extra; // further arguments ("--expect", "stream", ...)
};

class SenderProcess {
 public:
  explicit SenderProcess(const SenderSetup& setup);
  // The sender with `--seconds 60` and these cues.
  explicit SenderProcess(const std::vector<std::string>& cues = {});
  ~SenderProcess();
  SenderProcess(const SenderProcess&) = delete;
  SenderProcess& operator=(const SenderProcess&) = delete;

  bool spawned() const { return process_.has_value(); }
  const std::string& socketPath() const { return socket_; }
  // Waits until the socket file exists (the program listens).
  bool waitListening(double seconds = 10) const;
  // Waits for the program's end and parses its one line of JSON; nullopt
  // when it did not end in time or printed no JSON object.
  std::optional<plat::Value> summary(double seconds = 10);
  // The exit status once it ended (after summary()).
  std::optional<int> exitStatus() const { return status_; }
  std::string stdErr() const;

 private:
  std::filesystem::path dir_;
  std::string socket_;
  std::optional<plat::rt::Process> process_;
  std::optional<int> status_;
};

// Reading the sender's summary: an integer key (-1 when absent or not an
// integer), an array of integers, and its requests whose "what" is `what`.
int64_t intOf(const plat::Value& v, std::string_view key);
std::vector<int64_t> intsOf(const plat::Value& v, std::string_view key);
std::vector<plat::Value> requestsOf(const plat::Value& summary, std::string_view what);

}  // namespace pelio::test
