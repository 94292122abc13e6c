#pragma once

// The soak test in the test's own process: a private desktop (opened before
// any knob is set, so the platform's shared knobs apply), the event log in a
// private logs directory, and readers of its lines.
//
//   Soak soak(0.25);
//   soak.start();
//   ASSERT_TRUE(waitForEvents("stream-started", 1));
//   tick(soak);
//   plat::Value minute = lastEvent("minute");
//
// Every gtest case runs in its own process, so each has its own desktop,
// knobs and logs directory (fixed at the first use of the paths).
//
// Threads: the test's thread only. TearDown clears every knob first, which
// also releases a thread that a "hang" knob holds.

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "diagnostics/soak.h"
#include "platform/core/value.h"

namespace pelio::test {

class SoakFixture : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  // Every line of the event log, parsed (null for a line that is not JSON).
  std::vector<plat::Value> events() const;
  // Those of one kind, in order.
  std::vector<plat::Value> eventsOf(std::string_view kind) const;
  // The kinds of every line, in order.
  std::vector<std::string> kinds() const;
  // Starts the test and waits for its stream to start; false when it did not.
  bool startStreaming(Soak& soak) const;
  // Waits until at least `count` lines of the kind are in the file.
  bool waitForEvents(std::string_view kind, size_t count, double seconds = 15) const;
  // The last line of the kind (null when there is none).
  plat::Value lastEvent(std::string_view kind) const;
  // Runs one minute report and waits for its line to reach the file.
  static void tick(Soak& soak);
  // Waits for the lines queued so far to reach the file.
  static void drain(const Soak& soak);
  // Capture streams of this process that are still starting or running.
  static size_t liveStreams();
  // Waits until no capture stream of this process is live.
  static bool waitNoLiveStream(double seconds = 5);

  std::filesystem::path logs_;
};

// The lines of an event log's text, parsed (null for a line that is not
// JSON); those of one kind; every line's kind.
std::vector<plat::Value> parseEvents(const std::string& text);
std::vector<plat::Value> eventsOfKind(std::vector<plat::Value> events, std::string_view kind);
std::vector<std::string> kindsOf(const std::vector<plat::Value>& events);

// A test-case name made of the letters and digits of a description.
std::string caseName(std::string_view what);

// The text of v[key], "" when absent or not a text.
std::string textAt(const plat::Value& v, std::string_view key);
// The keys of an object, sorted.
std::vector<std::string> keysOf(const plat::Value& v);
// The texts of an array value at v[key] (non-texts left out).
std::vector<std::string> textsAt(const plat::Value& v, std::string_view key);

}  // namespace pelio::test
