// Session commands with arguments a host should not send: values of the
// wrong kind (which take their defaults), a "sock" that names no listening
// sender, "vd" descriptions the virtual display refuses or never settles,
// and numbers that are negative, zero, huge or out of JSON's range. Each
// gets its own handling (an early error with only its keys, a session that
// ends by itself with its end text and teardown, or one that streams until
// cancelled), and every time the agent lives on: it never crashes or leaves
// with status 70, answers the next command, leaves no virtual display on
// line and runs the next session.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>

#include "agent/json_output.h"
#include "platform/core/unique_fd.h"
#include "platform/json/json_parser.h"
#include "tests/session/e2e/session_fixture.h"
#include "tests/support/files.h"
#include "tests/support/test_time.h"

namespace pelio::test {
namespace {

namespace fs = std::filesystem;

constexpr char kDefaultSock[] = "/private/tmp/pelio/video.sock";

// Where "sock" points.
enum class Sock {
  sender,      // the sender, listening
  absent,      // no "sock" key (the default path; no sender runs)
  asPatched,   // whatever the patch says (no sender runs)
  tooLong,     // 150 bytes, more than a socket address holds
  regularFile,
  directory,
  unlistened,  // a socket bound by nobody who listens
};

enum class Outcome {
  noLink,     // only "error" "capture start cancelled: host socket unavailable", "failure" "capture_start"
  noDisplay,  // only "error" "virtual display init failed", "failure" "display_mode"
  endsAlone,  // ends by itself with `end` (a prefix when it ends in ": ") and a full teardown
  streams,    // streams until the cancel file ends it
  badFile,    // the command file is not JSON: no result, the agent goes on
};

struct BadArgs {
  const char* name;
  const char* patch;  // a JSON object put over a small display's arguments
  Sock sock;
  Outcome outcome;
  const char* end = "";
  const char* error = nullptr;    // "error" of the result, when it has one
  const char* failure = nullptr;  // "failure" of the result, when it has one
  // Further checks of a session that ran: its result, the sender's summary.
  std::function<void(const plat::Value&, const plat::Value&)> check = {};
  const char* streamingSize = "";  // "WxH" of the stream, when it streams
};

void PrintTo(const BadArgs& c, std::ostream* os) { *os << c.name; }

const plat::Value* configOf(const plat::Value& summary) { return summary.find("lastConfig"); }

bool boolAt(const plat::Value* v, std::string_view key) {
  const plat::Value* f = v ? v->find(key) : nullptr;
  return f && f->asBool() && *f->asBool();
}

class BadArgumentsTest : public SessionE2ETest, public ::testing::WithParamInterface<BadArgs> {
 protected:
  // The arguments of the case, and the sender when it needs one.
  plat::Dict prepare(const BadArgs& c);
  void expectEarlyFailure(const plat::Value& r, const char* error, const char* failure) const;
  void expectSessionResult(const BadArgs& c, const plat::Value& r, const std::string& end) const;
  // A good session after the bad one streams and ends as asked: nothing of
  // the bad one (a display, a lease, a buffer, a saved arrangement) is left
  // in its way.
  void expectNextSessionStreams();

  plat::UniqueFd unlistened_;
};

plat::Dict BadArgumentsTest::prepare(const BadArgs& c) {
  plat::Dict args = smallDisplay();
  auto patch = plat::json::parse(c.patch);
  if (c.outcome != Outcome::badFile) {
    EXPECT_TRUE(patch && patch.value->isDict()) << c.patch << ": " << patch.error;
    if (patch && patch.value->isDict())
      for (const auto& [k, v] : *patch.value->asDict()) args[k] = v;
  }
  const fs::path dir = agent_.root() / "socks";
  fs::create_directories(dir);
  switch (c.sock) {
    case Sock::sender:
      startSender();
      break;
    case Sock::absent:
      args.erase("sock");
      break;
    case Sock::asPatched:
      break;
    case Sock::tooLong:
      args["sock"] = plat::Value((dir / std::string(150, 'l')).string());
      break;
    case Sock::regularFile:
      std::ofstream(dir / "file") << "not a socket";
      args["sock"] = plat::Value((dir / "file").string());
      break;
    case Sock::directory:
      args["sock"] = plat::Value(dir.string());
      break;
    case Sock::unlistened: {
      const std::string path = (dir / "unlistened.sock").string();
      unlistened_ = plat::UniqueFd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
      sockaddr_un a{};
      a.sun_family = AF_UNIX;
      std::memcpy(a.sun_path, path.data(), path.size());
      EXPECT_EQ(::bind(unlistened_.get(), reinterpret_cast<sockaddr*>(&a), sizeof a), 0) << std::strerror(errno);
      args["sock"] = plat::Value(path);
      break;
    }
  }
  return args;
}

void BadArgumentsTest::expectEarlyFailure(const plat::Value& r, const char* error, const char* failure) const {
  EXPECT_EQ(keysOf(r), (std::vector<std::string>{"cmd", "elapsedS", "error", "failure", "id"})) << jsonString(r);
  EXPECT_EQ(textOf(r, "error"), error);
  EXPECT_EQ(textOf(r, "failure"), failure);
  EXPECT_FALSE(fs::exists(arrangementFile())) << "an arrangement was left saved";
  EXPECT_TRUE(sessionEnds().empty()) << "no session ran: " << agent_.eventLog();
}

void BadArgumentsTest::expectNextSessionStreams() {
  const int streamedBefore = countOf(agent_.agentLog(), ": streaming display ");
  startSender();
  runSession(smallDisplay(), "s2");
  ASSERT_TRUE(waitStreaming("", streamedBefore + 1)) << agent_.agentLog();
  cancel("s2");
  const plat::Value r = result("s2");
  ASSERT_TRUE(r.isDict()) << agent_.agentLog();
  EXPECT_EQ(textOf(r, "end"), kWithdrawn) << jsonString(r);
  EXPECT_FALSE(has(r, "error")) << jsonString(r);
  EXPECT_EQ(r.find("displayRestored")->asBool(), true);
  EXPECT_TRUE(eventually([] { return pelioDisplays().empty(); }, wait(3))) << "a virtual display was left on line";
}

void BadArgumentsTest::expectSessionResult(const BadArgs& c, const plat::Value& r, const std::string& end) const {
  expectTornDown(r, end);
  if (c.error) {
    EXPECT_EQ(textOf(r, "error"), end) << "the error is the end text";
  } else {
    EXPECT_FALSE(has(r, "error")) << jsonString(r);
  }
  if (c.failure) {
    EXPECT_EQ(textOf(r, "failure"), c.failure) << jsonString(r);
  } else {
    EXPECT_FALSE(has(r, "failure")) << jsonString(r);
  }
}

TEST_P(BadArgumentsTest, GetTheirHandlingAndTheAgentLivesOn) {
  const BadArgs& c = GetParam();
  if (c.sock == Sock::absent && fs::exists(kDefaultSock)) GTEST_SKIP() << "something listens at " << kDefaultSock;
  plat::Dict args = prepare(c);
  if (::testing::Test::HasFailure()) return;

  if (c.outcome == Outcome::badFile) {
    agent_.command("s1.cmd.json", R"({"cmd":"session","id":"s1","args":)" + std::string(c.patch) + "}");
    EXPECT_TRUE(agent_.waitForLog("bad command file s1.cmd.json", wait(10))) << agent_.agentLog();
  } else {
    runSession(args);
  }

  plat::Value summary;
  if (c.outcome == Outcome::streams) {
    ASSERT_TRUE(waitStreaming(c.streamingSize)) << agent_.agentLog();
    // A moment of streaming, and long enough for a time limit of 1 s that
    // a wrong kind must not have set.
    std::this_thread::sleep_for(std::chrono::duration<double>(wait(1.5)));
    EXPECT_FALSE(fs::exists(agent_.ctl() / "s1.result.json")) << "the session ended by itself";
    cancel();
  }

  const plat::Value r = c.outcome == Outcome::badFile ? plat::Value() : result("s1", 30);
  switch (c.outcome) {
    case Outcome::noLink:
      ASSERT_TRUE(r.isDict()) << agent_.agentLog();
      expectEarlyFailure(r, "capture start cancelled: host socket unavailable", "capture_start");
      // The link is tried for at most 1 s.
      ASSERT_NE(r.find("elapsedS"), nullptr);
      EXPECT_LT(r.find("elapsedS")->asNumber().value_or(99), 1 + wait(1.5)) << jsonString(r);
      break;
    case Outcome::noDisplay:
      ASSERT_TRUE(r.isDict()) << agent_.agentLog();
      expectEarlyFailure(r, "virtual display init failed", "display_mode");
      EXPECT_NE(agent_.agentLog().find("invalid virtual display configuration"), std::string::npos);
      break;
    case Outcome::endsAlone: {
      ASSERT_TRUE(r.isDict()) << agent_.agentLog();
      const std::string end = textOf(r, "end");
      const std::string expected = c.end;
      if (expected.ends_with(": ")) {
        EXPECT_TRUE(end.starts_with(expected) && end.size() > expected.size()) << jsonString(r);
      } else {
        EXPECT_EQ(end, expected) << jsonString(r);
      }
      expectSessionResult(c, r, end);
      break;
    }
    case Outcome::streams:
      ASSERT_TRUE(r.isDict()) << agent_.agentLog();
      expectSessionResult(c, r, kWithdrawn);
      break;
    case Outcome::badFile:
      EXPECT_FALSE(fs::exists(agent_.ctl() / "s1.result.json"));
      break;
  }
  if (c.sock == Sock::sender && c.outcome != Outcome::noLink) {
    summary = senderSummary();
    EXPECT_EQ(intOf(summary, "decodeErrors"), 0) << jsonString(summary);
    EXPECT_EQ(intOf(summary, "badMessages"), 0) << jsonString(summary);
  }
  if (c.check) c.check(r, summary);

  EXPECT_FALSE(agent_.waitExit(0.2).has_value()) << "the agent ended: " << agent_.agentLog();
  EXPECT_EQ(countOf(agent_.agentLog(), "WATCHDOG"), 0) << agent_.agentLog();
  EXPECT_TRUE(eventually([] { return pelioDisplays().empty(); }, wait(3))) << "a virtual display was left on line";
  expectAgentAnswers();
  expectNextSessionStreams();
}

// Every wrong kind at once takes its default: the time limit stays a day,
// the codec H.264 at 30 Mbit/s with the default sharpening, the display is
// made main and the cursor watched.
void wrongKindsTookDefaults(const plat::Value& r, const plat::Value& summary) {
  const plat::Value* config = configOf(summary);
  ASSERT_NE(config, nullptr) << jsonString(summary);
  EXPECT_EQ(textOf(*config, "codec"), "h264");
  EXPECT_EQ(intOf(*config, "bitrateMbps"), 30) << jsonString(*config);
  EXPECT_EQ(textOf(*config, "sharpen"), "p6.0x8") << "the text form of the default plan";
  EXPECT_FALSE(boolAt(config, "showsCursor"));
  EXPECT_FALSE(boolAt(config, "stillBuf"));
  EXPECT_FALSE(boolAt(config, "chroma444"));
  EXPECT_TRUE(boolAt(config, "splitByContent"));
  EXPECT_TRUE(boolAt(config, "dataRateLimits"));
  EXPECT_EQ(intOf(summary, "hevc"), 0);
  EXPECT_TRUE(has(r, "makeMain")) << jsonString(r);
  EXPECT_TRUE(has(r, "cursorImagesSent"));
  const plat::Value* args = r.find("args");
  ASSERT_NE(args, nullptr);
  EXPECT_EQ(textOf(*args, "maxSeconds"), "1") << "the arguments as given";
}

// A codec other than "hevc" encodes H.264; the configuration names it as given.
void h264Frames(const plat::Value&, const plat::Value& summary) {
  EXPECT_GT(intOf(summary, "frames"), 0);
  EXPECT_EQ(intOf(summary, "hevc"), 0);
  const plat::Value* config = configOf(summary);
  ASSERT_NE(config, nullptr);
  EXPECT_EQ(textOf(*config, "codec"), "vp9");
}

void oneStripe(const plat::Value&, const plat::Value& summary) {
  const plat::Value* config = configOf(summary);
  ASSERT_NE(config, nullptr);
  EXPECT_EQ(jsonString(*config->find("stripes")), R"([{"h":400,"y":0}])");
}

void defaultStripes(const plat::Value&, const plat::Value& summary) {
  const plat::Value* config = configOf(summary);
  ASSERT_NE(config, nullptr);
  const plat::Value* stripes = config->find("stripes");
  ASSERT_TRUE(stripes && stripes->asArray()) << jsonString(*config);
  int64_t rows = 0;
  for (const auto& s : *stripes->asArray()) {
    EXPECT_EQ(intOf(s, "y"), rows) << jsonString(*stripes);
    EXPECT_GT(intOf(s, "h"), 0) << jsonString(*stripes);
    rows += intOf(s, "h");
  }
  EXPECT_EQ(rows, 400) << "the default split covers the picture: " << jsonString(*stripes);
}

void defaultDisplay(const plat::Value& r, const plat::Value&) {
  EXPECT_EQ(intsAt(r, "mode", "pixels"), (std::vector<int64_t>{3024, 1890})) << jsonString(r);
}

constexpr char kNoMode[] = "no display mode: requested mode was not applied";
constexpr char kNoStillBuffer[] = "cannot map shared still capture buffer";

INSTANTIATE_TEST_SUITE_P(
    Session, BadArgumentsTest,
    ::testing::Values(
        // "sock" that leads to no sender: the host-socket failure within about 1 s.
        BadArgs{"SockMissing", "{}", Sock::absent, Outcome::noLink},
        BadArgs{"SockNotAText", R"({"sock": 5})", Sock::asPatched, Outcome::noLink},
        BadArgs{"SockEmpty", R"({"sock": ""})", Sock::asPatched, Outcome::noLink},
        BadArgs{"SockWithAZeroByte", R"({"sock": "/tmp/pelio\u0000.sock"})", Sock::asPatched, Outcome::noLink},
        BadArgs{"SockTooLong", "{}", Sock::tooLong, Outcome::noLink},
        BadArgs{"SockARegularFile", "{}", Sock::regularFile, Outcome::noLink},
        BadArgs{"SockADirectory", "{}", Sock::directory, Outcome::noLink},
        BadArgs{"SockNobodyListens", "{}", Sock::unlistened, Outcome::noLink},
        // "vd" descriptions the virtual display refuses.
        BadArgs{"VdHiDPIOutOfRange", R"({"vd": {"hiDPI": 5}})", Sock::sender, Outcome::noDisplay},
        BadArgs{"VdNoModes", R"({"vd": {"modes": []}})", Sock::sender, Outcome::noDisplay},
        BadArgs{"VdModeOfNegativeWidth", R"({"vd": {"modes": [[-640, 400, 60]]}})", Sock::sender, Outcome::noDisplay},
        BadArgs{"VdRefreshAbove240", R"({"vd": {"modes": [[640, 400, 240.5]]}})", Sock::sender, Outcome::noDisplay},
        BadArgs{"VdWantHzZero", R"({"vd": {"wantHz": 0}})", Sock::sender, Outcome::noDisplay},
        BadArgs{"VdPixelsTooLarge", R"({"vd": {"maxPixels": [99999, 99999]}})", Sock::sender, Outcome::noDisplay},
        BadArgs{"VdNegativeDeadline", R"({"vd": {"refreshDeadline": -0.5}})", Sock::sender, Outcome::noDisplay},
        // A valid description whose wanted mode is never offered: the settle gives up.
        BadArgs{"VdWantedModeNotOffered",
                R"({"vd": {"hiDPI": 0, "modes": [[640, 400, 60]], "maxPixels": [1920, 1200],
                           "wantPixels": [800, 500], "wantPoints": [800, 500], "wantHz": 60}})",
                Sock::sender, Outcome::endsAlone, kNoMode, kNoMode, "display_mode"},
        // Numbers the session cannot use.
        BadArgs{"MaxSecondsNegative", R"({"maxSeconds": -1})", Sock::sender, Outcome::endsAlone, "maxSeconds"},
        BadArgs{"MaxSecondsZero", R"({"maxSeconds": 0})", Sock::sender, Outcome::endsAlone, "maxSeconds"},
        BadArgs{"MaxSecondsMinusHuge", R"({"maxSeconds": -1e300})", Sock::sender, Outcome::endsAlone, "maxSeconds"},
        BadArgs{"BitrateNegative", R"({"bitrateMbps": -5})", Sock::sender, Outcome::endsAlone, "encoder sessions",
                "encoder sessions"},
        BadArgs{"BitrateZero", R"({"bitrateMbps": 0})", Sock::sender, Outcome::endsAlone, "encoder sessions",
                "encoder sessions"},
        BadArgs{"BitrateHuge", R"({"bitrateMbps": 1e300})", Sock::sender, Outcome::endsAlone, "encoder sessions",
                "encoder sessions"},
        BadArgs{"QueueDepthZero", R"({"queueDepth": 0})", Sock::sender, Outcome::endsAlone, "capture start: ",
                "capture start: ", "capture_start"},
        BadArgs{"QueueDepthNegative", R"({"queueDepth": -1})", Sock::sender, Outcome::endsAlone, "capture start: ",
                "capture start: ", "capture_start"},
        BadArgs{"QueueDepthHuge", R"({"queueDepth": 1000000})", Sock::sender, Outcome::endsAlone,
                "capture start: ", "capture start: ", "capture_start"},
        // Still buffer names this process does not make: the session ends
        // before its pipeline, without an error of its own.
        BadArgs{"StillBufEmpty", R"({"stillBuf": ""})", Sock::sender, Outcome::endsAlone, kNoStillBuffer},
        BadArgs{"StillBufWithoutSlash", R"({"stillBuf": "pelio-still"})", Sock::sender, Outcome::endsAlone,
                kNoStillBuffer},
        BadArgs{"StillBufAPath", R"({"stillBuf": "/../tmp/pelio-still"})", Sock::sender, Outcome::endsAlone,
                kNoStillBuffer},
        // Values that take their defaults, or that the session can live with.
        BadArgs{"WrongKindsTakeDefaults",
                R"({"maxSeconds": "1", "queueDepth": 2.5, "showsCursor": "yes", "codec": 5, "bitrateMbps": "x",
                    "arrangement": 7, "stripeHeights": "x", "sharpen": 5, "halfRateGuard": "no",
                    "splitByContent": 2, "dataRateLimits": [], "chroma444": "yes", "stillBuf": 1,
                    "minFrameInterval": null})",
                Sock::sender, Outcome::streams, "", nullptr, nullptr, wrongKindsTookDefaults},
        BadArgs{"VdNotAnObject", R"({"vd": "small"})", Sock::sender, Outcome::streams, "", nullptr, nullptr,
                defaultDisplay, "3024x1890"},
        BadArgs{"CodecUnknown", R"({"codec": "vp9"})", Sock::sender, Outcome::streams, "", nullptr, nullptr,
                h264Frames},
        BadArgs{"MaxSecondsHuge", R"({"maxSeconds": 1e300})", Sock::sender, Outcome::streams},
        BadArgs{"MinFrameIntervalNegative", R"({"minFrameInterval": -1})", Sock::sender, Outcome::streams},
        BadArgs{"MinFrameIntervalHuge", R"({"minFrameInterval": 1e300})", Sock::sender, Outcome::streams},
        BadArgs{"SharpenDelayNegative", R"({"sharpenDelayMs": -1e300})", Sock::sender, Outcome::streams},
        BadArgs{"ExpectedFpsNegative", R"({"expectedFps": -1, "maxKeyInterval": -1})", Sock::sender,
                Outcome::streams},
        BadArgs{"ExpectedFpsHuge", R"({"expectedFps": 1e300, "maxKeyInterval": 9.2e18})", Sock::sender,
                Outcome::streams},
        BadArgs{"StripeHeightsOneElement", R"({"stripeHeights": [-7]})", Sock::sender, Outcome::streams, "", nullptr,
                nullptr, oneStripe},
        BadArgs{"StripeHeightsThatDoNotAddUp", R"({"stripeHeights": [-5, 405]})", Sock::sender, Outcome::streams, "",
                nullptr, nullptr, defaultStripes},
        BadArgs{"StripeHeightsHuge", R"({"stripeHeights": [1e300, 1e300]})", Sock::sender, Outcome::streams, "",
                nullptr, nullptr, defaultStripes},
        // Numbers JSON cannot carry: the command file is refused, no session
        // runs, no result is written, and the agent goes on.
        BadArgs{"NaNInTheCommandFile", R"({"maxSeconds": NaN})", Sock::asPatched, Outcome::badFile},
        BadArgs{"NumberOutOfRangeInTheCommandFile", R"({"maxSeconds": 1e400})", Sock::asPatched, Outcome::badFile}),
    [](const ::testing::TestParamInfo<BadArgs>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace pelio::test
