// The sender's checks of a "stream" run (--expect stream) and of a stream
// self-test run (--expect selftest): a well-formed run passes; each rule
// broken, one case at a time from the same run, adds its violation. The
// rules are driven message by message; the whole peer once with real
// stripes, which must decode, and once with a run that breaks a rule, which
// must fail the exit status.

#include "peers/sender/stream_expectation.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "peers/sender/cue.h"
#include "peers/sender/sender_peer.h"
#include "peers/sender/stripe_header.h"
#include "platform/json/json_writer.h"
#include "platform/media/format_description.h"
#include "tests/peers/sender/fake_agent.h"
#include "tests/peers/sender/stripe_stream.h"
#include "tests/support/test_env.h"

namespace pelio::peers {
namespace {

using test::framed;
using test::le;

// Hand-built message sequences go through StreamExpectation, and the violations it reports are
// compared with those each edit should cause, for both kinds of run. goodRun() and
// goodSelfTestRun() build the valid sequences, and the parameterized cases edit a copy by index,
// so a message added to or taken from a builder shifts the positions the cases use. check()
// carries the bytes through a FrameReader into the expectation, then calls finish() and returns
// the report. The peer tests instead send their messages over a socket to a PeerRun and judge the
// Summary it returns.
constexpr int kWidth = 800;
constexpr int kHeight = 160;
// The two stripes must fill kHeight without a gap: 96 + 64 = 160. The description and the encoded
// stream both use this table, so they agree.
const std::vector<test::Rows> kRows = {{0, 96}, {96, 64}};
// The base for the phase times, in nanoseconds. It is also phase 0's own time, so a later phase
// stamped kT0 goes back in time.
constexpr uint64_t kT0 = 1'000'000'000;

// The slash in the build value is there on purpose: the compact writer escapes it as b\/1, and the
// SlashNotEscaped case undoes that.
plat::Dict description(const std::string& run = "st1") {
  plat::Array stripes;
  for (const test::Rows& r : kRows) stripes.emplace_back(plat::Dict{{"y", r.y}, {"h", r.h}});
  return {{"bitrateMbps", 30.0},   {"build", "b/1"},         {"codec", "h264"},
          {"height", kHeight},     {"phasesSeconds", plat::Array{0.5, 1.0, 0.25, 1.0}},
          {"run", run},            {"stripes", std::move(stripes)},
          {"width", kWidth}};
}

std::string compact(const plat::Dict& d) { return *plat::json::write(plat::Value(d), plat::json::Form::compact); }

// The body is nine bytes: the phase number, then its time in eight bytes from le().
plat::Bytes phaseAt(uint8_t phase, uint64_t ns) {
  plat::Bytes body{phase};
  plat::Bytes t = le(ns, 8);
  body.insert(body.end(), t.begin(), t.end());
  return framed(2, body);
}

// A stripe message with a valid header and no picture (the rules look at
// the header only).
plat::Bytes stripe(uint32_t frame, uint8_t index, int32_t counter = -1, uint8_t flags = 0) {
  test::StripeMessage m;
  m.header.stripe = index;
  m.header.frame = frame;
  m.header.seq = frame;
  // The default of -1 stands for no frame code; the NoCode case relies on it.
  m.header.counter = counter;
  m.header.flags = flags;
  return test::stripeBytes(m);
}

// The messages of a well-formed run: its description, frame 0 before phase
// 0, two frames in each phase, the end message.
std::vector<plat::Bytes> goodRun() {
  std::vector<plat::Bytes> out = {test::configBytes(compact(description())), stripe(0, 0), stripe(0, 1)};
  // Frame 0 is already out, so phase p is followed by frames 2p + 1 and 2p + 2; phase 4, for
  // example, by frames 9 and 10.
  uint32_t frame = 1;
  for (uint8_t p = 0; p < 5; ++p) {
    // Each phase is 1000 ns after the one before, so the times rise strictly.
    out.push_back(phaseAt(p, kT0 + p * 1000));
    for (int i = 0; i < 2; ++i, ++frame) {
      // The second stripe of a frame may come after the next frame's first.
      out.push_back(stripe(frame, 0));
      out.push_back(stripe(frame, 1));
    }
  }
  out.push_back(framed(4, {}));
  return out;
}

// The defaults describe a finished "stream" run named st1. With std::nullopt for run, the id in
// the description is not compared.
StreamReport check(const std::vector<plat::Bytes>& messages, bool eof = true, std::optional<std::string> run = "st1",
                   ExpectedRun kind = ExpectedRun::streamCommand) {
  StreamExpectation expect(kind, std::move(run));
  FrameReader reader;
  for (const plat::Bytes& b : messages) {
    // The reader is drained after each message, so the expectation sees the messages in the order
    // of the list.
    reader.feed(b.data(), b.size(), 0);
    while (auto m = reader.next()) expect.message(*m);
  }
  // Must come after the last message: a missing end message can be noticed only once nothing more
  // will arrive, and the expectation learns here whether the link ended.
  expect.finish(eof);
  return expect.report();
}

std::string joined(const std::vector<std::string>& v) {
  std::string s;
  for (const auto& x : v) s += x + "; ";
  return s;
}

TEST(StreamExpectation, AWellFormedRunPasses) {
  StreamReport r = check(goodRun());
  EXPECT_TRUE(r.violations.empty()) << joined(r.violations);
  EXPECT_EQ(r.phaseOrder, (std::vector<int64_t>{0, 1, 2, 3, 4}));
  EXPECT_TRUE(r.ended);
  EXPECT_TRUE(r.eof);
  // Whole numbers read back as integers: compare the texts.
  EXPECT_EQ(plat::json::write(r.runDescription), compact(description()));
  // Interleaved stripes of neighbouring frames are fine.
  std::vector<plat::Bytes> interleaved = goodRun();
  std::swap(interleaved[5], interleaved[6]);  // frame 1 stripe 1 after frame 2 stripe 0
  EXPECT_TRUE(check(interleaved).violations.empty()) << joined(check(interleaved).violations);
  // Without --run any run id will do.
  std::vector<plat::Bytes> other = goodRun();
  // This id differs from the default st1, so the run passes only because check() gets no id to
  // compare.
  other[0] = test::configBytes(compact(description("another")));
  EXPECT_TRUE(check(other, true, std::nullopt).violations.empty());
}

// One row of either rule table. The edit is applied to a fresh copy of the valid run, so cases
// can't affect each other.
struct BrokenRun {
  const char* name;
  std::function<void(std::vector<plat::Bytes>&)> edit;
  std::string violation;  // the start of the one expected
  // Handed to finish(). With false, the messages are complete but the link is still open.
  bool eof = true;
};

// Compares only the beginning, so a case can leave out the rest of the text. rfind with position 0
// can match nowhere but at the start of the string.
bool hasViolation(const StreamReport& r, const std::string& start) {
  for (const std::string& v : r.violations)
    if (v.rfind(start, 0) == 0) return true;
  return false;
}

// GoogleTest finds this overload by argument-dependent lookup and prints the case's name; without
// it a failure would show the raw bytes of the struct.
void PrintTo(const BrokenRun& c, std::ostream* os) { *os << c.name; }

// Adds nothing to its base; it gives these cases a suite name of their own, apart from the
// self-test's table.
class EachRuleBroken : public ::testing::TestWithParam<BrokenRun> {};

TEST_P(EachRuleBroken, AddsItsViolation) {
  const BrokenRun& c = GetParam();
  std::vector<plat::Bytes> messages = goodRun();
  // Phase p stands at position 3 + 5p. PhasesOutOfOrder, for example, swaps messages 8 and 13, so
  // phase 2 arrives where phase 1 was due. PhaseTimeGoesBack puts a phase 2 stamped kT0 at
  // position 13, which is 1000 ns earlier than phase 1.
  c.edit(messages);
  StreamReport r = check(messages, c.eof);
  ASSERT_FALSE(r.violations.empty());
  // Looks for the expected violation among all of them, because one edit may break further rules
  // as well.
  EXPECT_TRUE(hasViolation(r, c.violation)) << "wanted \"" << c.violation << "\", got: " << joined(r.violations);
}

// Positions in goodRun(): 0 description, 1-2 frame 0, 3 phase 0, 4-7 frames
// 1-2, 8 phase 1, ..., 23 phase 4, 24-27, 28 end.
INSTANTIATE_TEST_SUITE_P(
    Rules, EachRuleBroken,
    ::testing::Values(
        BrokenRun{"DescriptionNotFirst", [](auto& m) { std::swap(m[0], m[1]); }, "the first message is of type 1"},
        BrokenRun{"SecondDescription",
                  [](auto& m) { m.insert(m.begin() + 4, test::configBytes(compact(description()))); },
                  "a run description after the first message"},
        BrokenRun{"ExtraKey",
                  [](auto& m) {
                    plat::Dict d = description();
                    // The other keys stay as they were, so this shows that the key set must match
                    // exactly: more keys are refused just as missing ones are.
                    d["scale"] = 2.0;
                    m[0] = test::configBytes(compact(d));
                  },
                  "the run description's keys"},
        BrokenRun{"MissingKey",
                  [](auto& m) {
                    plat::Dict d = description();
                    d.erase("build");
                    m[0] = test::configBytes(compact(d));
                  },
                  "the run description's keys"},
        BrokenRun{"NotCompact",
                  [](auto& m) { m[0] = test::configBytes(*plat::json::write(plat::Value(description()), plat::json::Form::pretty)); },
                  "the run description is not compact"},
        BrokenRun{"SlashNotEscaped",
                  [](auto& m) {
                    std::string text = compact(description());
                    // The text stays valid JSON with the same value; only its spelling differs
                    // from the compact writer's. If the writer stopped escaping the slash, find
                    // would return npos and replace would throw, so the case can't pass unnoticed
                    // with an unedited text.
                    text.replace(text.find("b\\/1"), 4, "b/1");
                    m[0] = test::configBytes(text);
                  },
                  "the run description is not compact"},
        BrokenRun{"WrongKind",
                  [](auto& m) {
                    plat::Dict d = description();
                    // The key set is still right; only the kind of the value is wrong, a text
                    // where a number belongs.
                    d["width"] = "800";
                    m[0] = test::configBytes(compact(d));
                  },
                  "the run description's \"width\""},
        BrokenRun{"OtherRun", [](auto& m) { m[0] = test::configBytes(compact(description("st2"))); },
                  "the run description names run \"st2\""},
        BrokenRun{"PhaseZeroBeforeTheFirstFrame", [](auto& m) { m.erase(m.begin() + 1, m.begin() + 3); },
                  "phase 0 before the first frame's stripes"},
        BrokenRun{"PhasesOutOfOrder", [](auto& m) { std::swap(m[8], m[13]); }, "phase 2 where phase 1 was due"},
        BrokenRun{"PhaseTwice", [](auto& m) { m.insert(m.begin() + 9, phaseAt(1, kT0 + 1000)); },
                  "phase 1 where phase 2 was due"},
        BrokenRun{"PhaseMissing", [](auto& m) { m.erase(m.begin() + 23); }, "not every phase"},
        BrokenRun{"PhaseTimeGoesBack", [](auto& m) { m[13] = phaseAt(2, kT0); }, "phase 2's time goes back"},
        BrokenRun{"FrameWithoutItsSecondStripe", [](auto& m) { m.erase(m.begin() + 5); }, "frame 1 has 1 of its 2"},
        BrokenRun{"StripeTwice", [](auto& m) { m.insert(m.begin() + 5, stripe(1, 0)); }, "stripe 0 of frame 1 twice"},
        BrokenRun{"StripeBeyondTheLayout", [](auto& m) { m.insert(m.begin() + 5, stripe(1, 2)); },
                  "stripe 2 of frame 1 beyond"},
        BrokenRun{"EndWithABody", [](auto& m) { m.back() = framed(4, plat::Bytes{0}); }, "an end message with a body"},
        BrokenRun{"StripeAfterTheEnd", [](auto& m) { m.push_back(stripe(99, 0)); },
                  "a message of type 1 after the end message"},
        BrokenRun{"NoEnd", [](auto& m) { m.pop_back(); }, "no end message"},
        BrokenRun{"NoEOFAfterTheEnd", [](auto&) {}, "the link did not end after the end message", false},
        BrokenRun{"CursorMessage", [](auto& m) { m.insert(m.begin() + 4, framed(5, plat::Bytes(12, 0))); },
                  "a message of type 5"},
        BrokenRun{"StillMotion", [](auto& m) { m.insert(m.begin() + 4, framed(6, plat::Bytes(4, 0))); },
                  "a message of type 6"},
        BrokenRun{"StillFrame", [](auto& m) { m.insert(m.begin() + 4, framed(7, plat::Bytes(6, 0))); },
                  "a message of type 7"},
        BrokenRun{"Nothing", [](auto& m) { m.clear(); }, "no message came"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(StreamExpectation, KeepsTheFirstViolationsAndCountsTheRest) {
  std::vector<plat::Bytes> m = goodRun();
  // The end message is taken off and put back after the added stripes; otherwise they would count
  // as messages after the end, which is another violation.
  m.pop_back();
  // Frames 100 to 199 each bring only the first of their two stripes, which makes one violation
  // per frame, 100 in all.
  for (uint32_t f = 100; f < 200; ++f) m.push_back(stripe(f, 0));
  m.push_back(framed(4, {}));
  StreamReport r = check(m);
  // The list stops growing at kKeptViolations, while violationCount goes on to the full 100.
  EXPECT_EQ(r.violations.size(), kKeptViolations);
  EXPECT_EQ(r.violationCount, 100);
}

// The whole peer: real H.264 stripes of the run's layout decode, and the
// summary carries the run's keys; one broken rule fails the exit status.
class StreamPeer : public ::testing::Test {
 protected:
  // Runs one peer from listening to its summary. The caller supplies only what the agent sends, so
  // the tests differ in their messages and in nothing else.
  Summary runPeer(const std::function<void(test::FakeAgent&, const std::vector<test::StripeMessage>&)>& agentSide) {
    SenderOptions o;
    o.socketPath = (pelio::test::privateRoot() / "stream.sock").string();
    o.seconds = 30;
    o.expect = ExpectedRun::streamCommand;
    o.run = "st1";
    // Six frames of two stripes make twelve messages: one frame before phase 0 and one for each of
    // the five phases.
    auto stream = test::encodeStream(plat::media::kCodecH264, kWidth, kRows, 6);
    std::vector<test::StripeMessage> stripes = test::agentMessages(stream, false);
    test::PeerRun run(o);
    // EXPECT, not ASSERT, here and below: ASSERT returns without a value and so can't be used in a
    // function that returns a Summary.
    EXPECT_TRUE(run.listening());
    {
      // The agent must be gone before finish(): its closing is the end of the link that the rules
      // demand after the end message.
      test::FakeAgent agent(o.socketPath);
      EXPECT_TRUE(agent.connected());
      if (agent.connected()) agentSide(agent, stripes);
    }
    return run.finish();
  }
};

// Sends a valid run, or with phaseFirst one that breaks a single rule by sending phase 0 ahead of
// frame 0. An ASSERT that fails here leaves only this function, not the test that called it.
void sendRun(test::FakeAgent& agent, const std::vector<test::StripeMessage>& stripes, bool phaseFirst) {
  ASSERT_TRUE(agent.send(test::configBytes(compact(description()))));
  size_t next = 0;
  if (phaseFirst) {
    ASSERT_TRUE(agent.send(test::phaseBytes(0)));
  }
  // The first two messages are both stripes of frame 0, which must be out before phase 0 in a
  // valid run.
  for (; next < 2; ++next) ASSERT_TRUE(agent.send(test::stripeBytes(stripes[next])));
  // With phaseFirst, phase 0 has been sent already, and sending it again would break a second
  // rule.
  for (uint8_t p = phaseFirst ? 1 : 0; p < 5; ++p) {
    ASSERT_TRUE(agent.send(test::phaseBytes(p)));
    // One whole frame per phase. A valid run uses up all twelve messages, 2 + 5 * 2. With
    // phaseFirst only four phases are left, so ten messages go out and frame 5 is never sent.
    for (int i = 0; i < 2 && next < stripes.size(); ++i, ++next) {
      ASSERT_TRUE(agent.send(test::stripeBytes(stripes[next])));
    }
  }
  ASSERT_TRUE(agent.send(framed(4, {})));
}

TEST_F(StreamPeer, ARealRunDecodesAndPasses) {
  Summary s = runPeer([](auto& agent, const auto& stripes) { sendRun(agent, stripes, false); });
  ASSERT_TRUE(s.stream);
  EXPECT_TRUE(s.stream->violations.empty()) << s.toJSON();
  // All six frames count, including the one sent before phase 0.
  EXPECT_EQ(s.assembled.frames, 6);
  EXPECT_EQ(s.assembled.decodeErrors, 0);
  EXPECT_EQ(s.exitStatus(), 0) << s.toJSON();
  plat::Value v = s.toValue();
  for (const char* key : {"runDescription", "phaseOrder", "ended", "eof", "violations"})
    EXPECT_NE(v.find(key), nullptr) << key;
  EXPECT_EQ(*v.find("phaseOrder"), plat::Value(plat::Array{0, 1, 2, 3, 4}));
  EXPECT_EQ(*v.find("eof"), plat::Value(true));
}

TEST_F(StreamPeer, ABrokenRuleFailsTheExitStatus) {
  Summary s = runPeer([](auto& agent, const auto& stripes) { sendRun(agent, stripes, true); });
  ASSERT_TRUE(s.stream);
  // The pictures decode, so the exit status of 1 below comes from the broken rule and not from the
  // decoder.
  EXPECT_EQ(s.assembled.decodeErrors, 0);
  ASSERT_FALSE(s.stream->violations.empty());
  // The first violation is compared in full: the description was accepted, and the early phase is
  // the first thing wrong.
  EXPECT_EQ(s.stream->violations[0], "phase 0 before the first frame's stripes");
  EXPECT_EQ(s.exitStatus(), 1);
}

TEST(StreamExpectation, WithoutExpectTheSummaryHasNoRunKeys) {
  // No peer runs here. A Summary that was never given a stream report must leave these keys out
  // altogether, not write them empty.
  Summary s;
  plat::Value v = s.toValue();
  EXPECT_EQ(v.find("violations"), nullptr);
  EXPECT_EQ(v.find("runDescription"), nullptr);
  EXPECT_EQ(v.find("frameCodes"), nullptr);
}

// ---- The stream self-test's run (--expect selftest). ----

constexpr uint64_t kTwoSecondsNs = 2'000'000'000;

// Written out by hand, with sorted keys and no spaces, because the rule compares the text itself
// and the cases below edit pieces of it. The stripe heights add up to the full height: 960 + 930 =
// 1890.
std::string selfTestConfig(const std::string& codec = "h264") {
  return "{\"codec\":\"" + codec +
         "\",\"height\":1890,\"selftest\":true,\"stripes\":[{\"h\":960,\"y\":0},{\"h\":930,\"y\":960}],"
         "\"width\":3024}";
}

// Its configuration, phase 1, frames 0 to 3 with their codes (frame 2 is
// followed by a repeat of it, which carries the same code), phase 3, phase
// 4 2 s later, the end message.
std::vector<plat::Bytes> goodSelfTestRun() {
  std::vector<plat::Bytes> out = {test::configBytes(selfTestConfig()), phaseAt(1, kT0)};
  for (uint32_t f = 0; f < 4; ++f) {
    // Both stripes of a frame carry the same code, here the frame number.
    out.push_back(stripe(f, 0, int32_t(f)));
    out.push_back(stripe(f, 1, int32_t(f)));
  }
  // Frame 4 shows frame 3 again and so carries code 3 a second time. Without kFlagRepeat this
  // would break the rule that a stripe's codes must rise.
  out.push_back(stripe(4, 0, 3, kFlagRepeat));
  out.push_back(stripe(4, 1, 3, kFlagRepeat));
  out.push_back(phaseAt(3, kT0 + 5'000'000));
  // Exactly two seconds after phase 3; the gap is taken from the times in the messages, so no test
  // has to wait for it.
  out.push_back(phaseAt(4, kT0 + 5'000'000 + kTwoSecondsNs));
  out.push_back(framed(4, {}));
  return out;
}

// A self-test configuration has no run id, hence std::nullopt.
StreamReport checkSelfTest(const std::vector<plat::Bytes>& messages) {
  return check(messages, true, std::nullopt, ExpectedRun::streamSelfTest);
}

TEST(SelfTestExpectation, AWellFormedRunPasses) {
  StreamReport r = checkSelfTest(goodSelfTestRun());
  EXPECT_TRUE(r.violations.empty()) << joined(r.violations);
  EXPECT_EQ(r.phaseOrder, (std::vector<int64_t>{1, 3, 4}));
  // The configuration is written back from the parsed description and must give the same text
  // again.
  EXPECT_EQ(plat::json::write(r.runDescription), selfTestConfig());
  // The repeat of frame 3 is not a frame of its own.
  EXPECT_EQ(r.frameCodes, (std::vector<int64_t>{0, 1, 2, 3}));
  // A run of 0 s has no frame at all.
  std::vector<plat::Bytes> idle = goodSelfTestRun();
  // Removes positions 2 to 11, the eight stripes of frames 0 to 3 and the two of the repeat. The
  // configuration, the three phases and the end message remain.
  idle.erase(idle.begin() + 2, idle.begin() + 12);
  EXPECT_TRUE(checkSelfTest(idle).violations.empty()) << joined(checkSelfTest(idle).violations);
  // Any codec text.
  std::vector<plat::Bytes> hevc = goodSelfTestRun();
  hevc[0] = test::configBytes(selfTestConfig("hevc"));
  EXPECT_TRUE(checkSelfTest(hevc).violations.empty());
  // A stream command's run is not a self-test's, nor the other way round.
  EXPECT_FALSE(check(goodSelfTestRun()).violations.empty());
  // The two kinds have different descriptions and phases, so each expectation must turn down the
  // other's valid run.
  EXPECT_FALSE(checkSelfTest(goodRun()).violations.empty());
}

class EachSelfTestRuleBroken : public ::testing::TestWithParam<BrokenRun> {};

TEST_P(EachSelfTestRuleBroken, AddsItsViolation) {
  const BrokenRun& c = GetParam();
  std::vector<plat::Bytes> messages = goodSelfTestRun();
  // Frame f has its stripes at positions 2 + 2f and 3 + 2f. CodeStands edits position 7, stripe 1
  // of frame 2, and is told "1 after 1" although stripe 0 has just carried code 2: codes are
  // compared stripe by stripe. In PhasesThreeAndFourTooFar phase 4 comes 12 s after kT0 and phase
  // 3 0.005 s after it, which gives 11.995 s.
  c.edit(messages);
  // Calls check() directly, because checkSelfTest() assumes that the link ended and one case needs
  // it still open.
  StreamReport r = check(messages, c.eof, std::nullopt, ExpectedRun::streamSelfTest);
  EXPECT_TRUE(hasViolation(r, c.violation)) << "wanted \"" << c.violation << "\", got: " << joined(r.violations);
}

// Changes the first match only. If the text is not found, replace throws std::out_of_range, so a
// case can't run by mistake with an unedited configuration.
std::string replaced(std::string text, const std::string& from, const std::string& to) {
  text.replace(text.find(from), from.size(), to);
  return text;
}

// Positions in goodSelfTestRun(): 0 configuration, 1 phase 1, 2-9 frames 0
// to 3, 10-11 the repeat, 12 phase 3, 13 phase 4, 14 end.
INSTANTIATE_TEST_SUITE_P(
    Rules, EachSelfTestRuleBroken,
    ::testing::Values(
        BrokenRun{"OtherWidth",
                  [](auto& m) { m[0] = test::configBytes(replaced(selfTestConfig(), "3024", "3040")); },
                  "the self-test configuration is not"},
        BrokenRun{"OtherStripes",
                  [](auto& m) { m[0] = test::configBytes(replaced(selfTestConfig(), "930", "928")); },
                  "the self-test configuration is not"},
        BrokenRun{"SelfTestFalse",
                  [](auto& m) { m[0] = test::configBytes(replaced(selfTestConfig(), "true", "false")); },
                  "the self-test configuration is not"},
        BrokenRun{"ExtraKey",
                  [](auto& m) { m[0] = test::configBytes(replaced(selfTestConfig(), "{\"codec\"", "{\"build\":\"b\",\"codec\"")); },
                  "the self-test configuration is not"},
        BrokenRun{"KeysNotSorted",
                  [](auto& m) {
                    // Keys and values stay the same and only two neighbours change places, so the
                    // order of the keys is the one thing wrong.
                    m[0] = test::configBytes(replaced(selfTestConfig(), "\"height\":1890,\"selftest\":true",
                                                      "\"selftest\":true,\"height\":1890"));
                  },
                  "the self-test configuration is not"},
        BrokenRun{"NotCompact", [](auto& m) { m[0] = test::configBytes(replaced(selfTestConfig(), ",", ", ")); },
                  "the self-test configuration is not"},
        BrokenRun{"CodecNotAText",
                  [](auto& m) { m[0] = test::configBytes(replaced(selfTestConfig(), "\"h264\"", "264")); },
                  "the self-test configuration is not"},
        BrokenRun{"StripeBeforePhaseOne", [](auto& m) { std::swap(m[1], m[2]); }, "a stripe before phase 1"},
        BrokenRun{"PhaseZero", [](auto& m) { m[1] = phaseAt(0, kT0); }, "phase 0 where phase 1 was due"},
        BrokenRun{"PhaseFourBeforeThree", [](auto& m) { std::swap(m[12], m[13]); }, "phase 4 where phase 3 was due"},
        BrokenRun{"PhaseFourMissing", [](auto& m) { m.erase(m.begin() + 13); }, "not every phase of 1, 3 and 4"},
        BrokenRun{"PhaseAfterFour", [](auto& m) { m.insert(m.begin() + 14, phaseAt(4, kT0 + 3 * kTwoSecondsNs)); },
                  "phase 4 where no phase was due"},
        BrokenRun{"PhasesThreeAndFourTooClose", [](auto& m) { m[13] = phaseAt(4, kT0 + 5'000'000 + kTwoSecondsNs / 4); },
                  "phases 3 and 4 are 0.500 s apart"},
        BrokenRun{"PhasesThreeAndFourTooFar", [](auto& m) { m[13] = phaseAt(4, kT0 + 6 * kTwoSecondsNs); },
                  "phases 3 and 4 are 11.995 s apart"},
        BrokenRun{"CodeGoesBack", [](auto& m) { m[6] = stripe(2, 0, 0); }, "stripe 0 of frame 2: frame code 0 after 1"},
        BrokenRun{"CodeStands", [](auto& m) { m[7] = stripe(2, 1, 1); }, "stripe 1 of frame 2: frame code 1 after 1"},
        BrokenRun{"NoCode", [](auto& m) { m[4] = stripe(1, 0); }, "stripe 0 of frame 1 carries no frame code"},
        BrokenRun{"FrameWithoutItsSecondStripe", [](auto& m) { m.erase(m.begin() + 3); }, "frame 0 has 1 of its 2"},
        BrokenRun{"CursorMessage", [](auto& m) { m.insert(m.begin() + 2, framed(5, plat::Bytes(12, 0))); },
                  "a message of type 5"},
        BrokenRun{"NoEnd", [](auto& m) { m.pop_back(); }, "no end message"},
        BrokenRun{"NoEOFAfterTheEnd", [](auto&) {}, "the link did not end after the end message", false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(SelfTestExpectation, AnUnansweredKeyRequestIsAViolationOfASelfTestRunOnly) {
  StreamExpectation selfTest(ExpectedRun::streamSelfTest, std::nullopt);
  StreamExpectation command(ExpectedRun::streamCommand, "st1");
  FrameReader reader;
  // The whole run is fed before the first message is taken out; the reader hands over several
  // waiting messages one by one.
  for (const plat::Bytes& b : goodSelfTestRun()) reader.feed(b.data(), b.size(), 0);
  while (auto m = reader.next()) selfTest.message(*m);
  // Reported before finish(), while the run is still open. The equality below also shows that
  // nothing else was wrong.
  selfTest.keyRequestUnanswered(1);
  selfTest.finish(true);
  EXPECT_EQ(selfTest.report().violations, std::vector<std::string>{"no key frame on stripe 1 after its key request"});
  // This expectation got no messages, so it has violations of its own. That is why the loop below
  // looks for the words "key request" instead of expecting an empty list.
  command.keyRequestUnanswered(1);
  command.finish(true);
  for (const std::string& v : command.report().violations) EXPECT_EQ(v.find("key request"), std::string::npos) << v;
}

// The whole peer with --expect selftest and a key request: answered by the
// next key frame the run passes; a run that sends no key frame after it
// fails the exit status.
class SelfTestPeer : public ::testing::Test {
 protected:
  // The flag decides only whether the encoder makes a later key frame; the messages and their
  // order are the same in both tests.
  Summary runPeer(bool keyAfterRequest) {
    SenderOptions o;
    o.socketPath = (pelio::test::privateRoot() / "selftest.sock").string();
    o.seconds = 30;
    o.expect = ExpectedRun::streamSelfTest;
    std::string why;
    // Asks for a key frame on stripe 1, so the agent later expects a request whose body is 1.
    o.cues.push_back(*parseCue("key:1@0.2", &why));
    // The rows match those in selfTestConfig(). Frame 2 is the first one sent after the request,
    // so a key frame there answers it; with the empty set no later frame does.
    auto stream = test::encodeStream(plat::media::kCodecH264, 3024, {{0, 960}, {960, 930}}, 4,
                                     keyAfterRequest ? std::set<int>{2} : std::set<int>{});
    std::vector<test::StripeMessage> stripes = test::agentMessages(stream, false);
    test::PeerRun run(o);
    EXPECT_TRUE(run.listening());
    {
      test::FakeAgent agent(o.socketPath);
      EXPECT_TRUE(agent.connected());
      EXPECT_TRUE(agent.send(test::configBytes(selfTestConfig())));
      EXPECT_TRUE(agent.send(test::phaseBytes(1)));
      // Frames 0 and 1, two stripes each, go out without waiting for the request.
      for (size_t i = 0; i < 4; ++i) EXPECT_TRUE(agent.send(test::stripeBytes(stripes[i])));
      // The request has come: the rest of the stripes follow it.
      EXPECT_EQ(agent.read(6, std::chrono::seconds(10)), framed(0x83, plat::Bytes{1}));
      for (size_t i = 4; i < stripes.size(); ++i) EXPECT_TRUE(agent.send(test::stripeBytes(stripes[i])));
      const uint64_t t = hostNowNs();
      EXPECT_TRUE(agent.send(phaseAt(3, t)));
      // Stamped two seconds ahead and sent at once: the rule reads the time in the message, not
      // the moment of arrival.
      EXPECT_TRUE(agent.send(phaseAt(4, t + kTwoSecondsNs)));
      EXPECT_TRUE(agent.send(framed(4, {})));
    }
    return run.finish();
  }
};

TEST_F(SelfTestPeer, AKeyFrameAfterTheRequestPasses) {
  Summary s = runPeer(true);
  ASSERT_TRUE(s.stream);
  EXPECT_TRUE(s.stream->violations.empty()) << s.toJSON();
  EXPECT_EQ(s.assembled.frames, 4);
  EXPECT_EQ(s.exitStatus(), 0) << s.toJSON();
  // The codes are read from the decoded pictures' stripes in order, one for each of the four
  // frames.
  EXPECT_EQ(*s.toValue().find("frameCodes"), plat::Value(plat::Array{0, 1, 2, 3}));
}

TEST_F(SelfTestPeer, NoKeyFrameAfterTheRequestFails) {
  Summary s = runPeer(false);
  ASSERT_TRUE(s.stream);
  // The whole list is compared, so the unanswered request is the only violation and the sole
  // reason for exit status 1.
  EXPECT_EQ(s.stream->violations, std::vector<std::string>{"no key frame on stripe 1 after its key request"})
      << s.toJSON();
  EXPECT_EQ(s.exitStatus(), 1);
}

}  // namespace
}  // namespace pelio::peers
