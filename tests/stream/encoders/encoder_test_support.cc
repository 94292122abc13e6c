/*
 * Gives encoder tests a fixture with the fake encoder switched on, and ways to see what the
 * encoders did. Property settings are read from a process-wide log that SetUp() empties, so a test
 * does not find records of earlier ones. Encoder threads are counted by name through /proc.
 */
#include "tests/stream/encoders/encoder_test_support.h"

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "agent/command_line.h"
#include "platform/core/knob.h"
#include "tests/support/test_env.h"

namespace pelio::test {

void FakeEncoderTest::SetUp() {
  setCommandLine({"stripe_encoders_test", "--logs", makeTempDir("logs").string()});
  plat::knob::set("media.enc.fake", "1");
  plat::media::clearPropertySetLog();
}

void FakeEncoderTest::TearDown() { plat::knob::clearAll(); }

std::vector<plat::media::PropertySetRecord> settingsOf(const plat::media::CompressionSession& session) {
  std::vector<plat::media::PropertySetRecord> out;
  for (auto& r : plat::media::propertySetLog()) {
    if (r.session == session.id()) out.push_back(r);
  }
  return out;
}

// Order and duplicates are kept: a key set twice appears twice.
std::vector<std::string> keysOf(const std::vector<plat::media::PropertySetRecord>& records) {
  std::vector<std::string> keys;
  for (const auto& r : records) keys.push_back(r.key);
  return keys;
}

std::vector<plat::media::PropertySetRecord> settingsOfKey(std::string_view key) {
  std::vector<plat::media::PropertySetRecord> out;
  for (auto& r : plat::media::propertySetLog()) {
    if (r.key == key) out.push_back(r);
  }
  return out;
}

// A thread that ends between the listing and the read gives no name and is not counted; if the
// directory cannot be opened, the count is 0.
int encoderThreads() {
  int count = 0;
  std::error_code ec;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task", ec)) {
    std::ifstream comm(task.path() / "comm");
    std::string name;
    if (std::getline(comm, name) && name == "media.encoder") ++count;
  }
  return count;
}

// Returns the last count seen even when 10 s pass without a match, so the caller must compare it
// with the count asked for.
int awaitEncoderThreads(int count) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  int seen = encoderThreads();
  while (seen != count && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    seen = encoderThreads();
  }
  return seen;
}

}  // namespace pelio::test
