/*
 * Runs the soak test against a private desktop and reads back what it wrote. SetUp points the
 * process's command line at a fresh logs directory, so it has to finish before a case makes its
 * first Soak. From then on the log file is the only link: the readers parse soak.log afresh on
 * each call, filter it by kind and take single fields from the result. The waits repeat such a
 * read until enough lines are there, while tick and drain wait on the log's own queue.
 */
#include "tests/diagnostics/soak/soak_fixture.h"

#include <cctype>
#include <sstream>

#include "agent/command_line.h"
#include "platform/capture/recorder.h"
#include "platform/core/knob.h"
#include "platform/desktop/desktop.h"
#include "platform/json/json_parser.h"
#include "tests/support/files.h"
#include "tests/support/test_env.h"
#include "tests/support/test_time.h"

namespace pelio::test {

void SoakFixture::SetUp() {
  ASSERT_FALSE(plat::desk::openDesktop().has_value());
  plat::knob::clearAll();
  logs_ = makeTempDir("soak") / "logs";
  setCommandLine({"soak_test", "--logs", logs_.string()});
}

void SoakFixture::TearDown() { plat::knob::clearAll(); }

std::vector<plat::Value> SoakFixture::events() const { return parseEvents(readFile(logs_ / "soak.log")); }

std::vector<plat::Value> SoakFixture::eventsOf(std::string_view kind) const { return eventsOfKind(events(), kind); }

std::vector<std::string> SoakFixture::kinds() const { return kindsOf(events()); }

// Counts from the top of the log, so a second call in one case would be satisfied by the first
// start's line; wait for a count of 2 there.
bool SoakFixture::startStreaming(Soak& soak) const {
  soak.start();
  return waitForEvents("stream-started", 1);
}

bool SoakFixture::waitForEvents(std::string_view kind, size_t count, double seconds) const {
  return eventually([&] { return eventsOf(kind).size() >= count; }, seconds);
}

plat::Value SoakFixture::lastEvent(std::string_view kind) const {
  auto all = eventsOf(kind);
  return all.empty() ? plat::Value() : all.back();
}

void SoakFixture::tick(Soak& soak) {
  soak.tick();
  drain(soak);
}

// A timeout fails the case but lets it go on, so later checks may then read an incomplete log.
void SoakFixture::drain(const Soak& soak) { EXPECT_TRUE(soak.eventLog().drain(5.0)); }

size_t SoakFixture::liveStreams() { return plat::cap::recorder().liveStreams().size(); }

bool SoakFixture::waitNoLiveStream(double seconds) {
  return eventually([] { return liveStreams() == 0; }, seconds);
}

std::vector<plat::Value> parseEvents(const std::string& text) {
  std::vector<plat::Value> out;
  std::istringstream lines(text);
  // A line that does not parse still takes its place in the result, so entry n stays line n of the
  // text.
  for (std::string line; std::getline(lines, line);) out.push_back(plat::json::parse(line).value.value_or(plat::Value()));
  return out;
}

std::vector<plat::Value> eventsOfKind(std::vector<plat::Value> events, std::string_view kind) {
  std::erase_if(events, [kind](const plat::Value& e) { return textAt(e, "kind") != kind; });
  return events;
}

std::vector<std::string> kindsOf(const std::vector<plat::Value>& events) {
  std::vector<std::string> out;
  for (const plat::Value& e : events) out.push_back(textAt(e, "kind"));
  return out;
}

// gtest refuses spaces and punctuation in parameter names, and refuses duplicates: "locked, away"
// becomes "lockedaway", so two descriptions must differ in more than punctuation.
std::string caseName(std::string_view what) {
  std::string name;
  for (char ch : what)
    if (std::isalnum(static_cast<unsigned char>(ch))) name += ch;
  return name;
}

std::string textAt(const plat::Value& v, std::string_view key) {
  const plat::Value* f = v.find(key);
  return f && f->asString() ? *f->asString() : std::string();
}

std::vector<std::string> keysOf(const plat::Value& v) {
  std::vector<std::string> keys;
  if (const plat::Dict* d = v.asDict())
    for (const auto& [k, _] : *d) keys.push_back(k);
  return keys;  // a Dict is ordered by key
}

// An absent key and an empty array both give an empty list; check keysOf as well where presence
// matters.
std::vector<std::string> textsAt(const plat::Value& v, std::string_view key) {
  std::vector<std::string> out;
  const plat::Value* f = v.find(key);
  if (f && f->asArray())
    for (const plat::Value& e : *f->asArray())
      if (e.asString()) out.push_back(*e.asString());
  return out;
}

}  // namespace pelio::test
