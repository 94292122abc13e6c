// The link self-test against the link peer: every way of breaking the
// framing must make the link close itself, and well-formed traffic must not.

#include <fcntl.h>

#include <filesystem>
#include <optional>
#include <ostream>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "platform/core/unique_fd.h"
#include "platform/json/json_parser.h"
#include "platform/runtime/spawn.h"
#include "tests/selftest/support/switch_support.h"
#include "tests/support/files.h"

namespace pelio::test {
namespace {

constexpr char kPassLine[] = "link selftest: malformed request rejected\n";

// The peer's report: nullopt when it printed no number.
std::optional<double> agentClosedMs(const std::string& peerOut) {
  auto parsed = plat::json::parse(peerOut);
  if (!parsed) return std::nullopt;
  const plat::Value* ms = parsed.value->find("agentClosedMs");
  return ms ? ms->asNumber() : std::nullopt;
}

struct LinkCase {
  const char* mode;
  int status;
  bool closedSeen;       // the peer saw the agent's end after its first write
  double minClosedMs;    // bounds of that time
  double maxClosedMs;
  friend void PrintTo(const LinkCase& c, std::ostream* os) { *os << c.mode; }
};

class LinkSwitch : public ::testing::TestWithParam<LinkCase> {};

TEST_P(LinkSwitch, EndsAsTheFramingDemands) {
  const LinkCase& c = GetParam();
  ShortDir dir;
  ASSERT_FALSE(dir.path().empty());
  const std::string socket = (dir.path() / "link.sock").string();
  const std::filesystem::path peerOut = dir.path() / "peer.out";
  plat::UniqueFd out(::open(peerOut.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
  auto spawned = plat::rt::spawn(LINKPEER_PROGRAM, {"--socket", socket, "--mode", c.mode, "--seconds", "10"},
                                 out.get());
  ASSERT_TRUE(std::holds_alternative<plat::rt::Process>(spawned));
  plat::rt::Process& peer = std::get<plat::rt::Process>(spawned);
  for (int i = 0; i < 1000 && !std::filesystem::exists(socket); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ASSERT_TRUE(std::filesystem::exists(socket));

  SwitchRun run = runSwitch({"--selftest-link", socket}, 15);
  EXPECT_EQ(run.status, c.status) << run.err;
  EXPECT_EQ(run.out, c.status == 0 ? kPassLine : "") << run.err;
  if (c.status != 0) {
    EXPECT_NE(run.err.find("link selftest: the link did not close itself within 1 s"), std::string::npos) << run.err;
  }

  auto peerEnd = peer.waitExit(15);
  ASSERT_TRUE(peerEnd.has_value());
  EXPECT_EQ(peerEnd->code, 0);
  const std::string report = readFile(peerOut);
  const std::optional<double> ms = agentClosedMs(report);
  if (!c.closedSeen) {
    EXPECT_EQ(report, "{\"agentClosedMs\":null}\n");
    return;
  }
  ASSERT_TRUE(ms.has_value()) << report;
  EXPECT_GE(*ms, c.minClosedMs) << report;
  EXPECT_LE(*ms, c.maxClosedMs) << report;
}

// The length check cuts the link within milliseconds; 500 ms leaves room for
// a loaded machine. Well-formed messages must hold the link for the test's
// whole second (its own clock starts before the peer's first write, so a
// little less), and then it ends with the failed test.
INSTANTIATE_TEST_SUITE_P(Modes, LinkSwitch,
                         ::testing::Values(LinkCase{"len65536", 0, true, 0, 500}, LinkCase{"len0", 0, true, 0, 500},
                                           LinkCase{"close", 0, false, 0, 0},
                                           LinkCase{"wellformed", 1, true, 900, 5000}),
                         [](const auto& info) { return std::string(info.param.mode); });

TEST(LinkSwitchAlone, WithoutAListenerEndsWith1AndSaysNothing) {
  ShortDir dir;
  ASSERT_FALSE(dir.path().empty());
  SwitchRun run = runSwitch({"--selftest-link", (dir.path() / "nobody.sock").string()}, 15);
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.out, "");
  EXPECT_EQ(run.err.find("link selftest"), std::string::npos) << run.err;
}

}  // namespace
}  // namespace pelio::test
