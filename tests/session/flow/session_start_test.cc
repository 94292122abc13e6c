// The session's ways out before it has a display to tear down: each gives
// only its own keys, and releases what it made (the link, the saved
// arrangement) without a teardown.

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

#include "agent/paths.h"
#include "display/arrangement.h"
#include "display/virtual_display.h"
#include "platform/core/knob.h"
#include "platform/core/unique_fd.h"
#include "platform/desktop/desktop_admin.h"
#include "session/session_command.h"
#include "tests/support/agent_log.h"
#include "tests/support/test_env.h"
#include "tests/support/test_time.h"

namespace pelio {
namespace {

// The sender's end: a listening socket that takes one connection and tells
// whether the agent closed it.
class Listener {
 public:
  Listener() : path_((test::makeTempDir("sock") / "video.sock").string()), fd_(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, path_.data(), std::min(path_.size(), sizeof address.sun_path - 1));
    EXPECT_EQ(::bind(fd_.get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0) << strerror(errno);
    EXPECT_EQ(::listen(fd_.get(), 1), 0);
  }
  const std::string& path() const { return path_; }

  // Whether a connection came and then reached its end of input (the agent
  // finished its link) within `seconds`.
  bool connectedAndClosed(double seconds = 5) {
    pollfd p{fd_.get(), POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(seconds * 1000)) != 1) return false;
    plat::UniqueFd peer(::accept4(fd_.get(), nullptr, nullptr, SOCK_CLOEXEC));
    auto start = test::SteadyClock::now();
    while (test::secondsSince(start) < seconds) {
      pollfd q{peer.get(), POLLIN, 0};
      if (::poll(&q, 1, 50) != 1) continue;
      char buffer[4096];
      ssize_t r = ::read(peer.get(), buffer, sizeof buffer);
      if (r <= 0) return true;
    }
    return false;
  }
  // Whether a connection is waiting to be accepted.
  bool connectionWaiting() {
    pollfd p{fd_.get(), POLLIN, 0};
    return ::poll(&p, 1, 0) == 1;
  }

 private:
  std::string path_;
  plat::UniqueFd fd_;
};

class SessionStartTest : public testing::Test {
 protected:
  void SetUp() override { test::useOwnAgentDirectories("session_flow"); }

  SessionHost host() {
    return SessionHost{.parentHasExited = [this] { return hostGone_; },
                       .emit = [this](std::string_view kind, plat::Dict) { events_.emplace_back(kind); }};
  }
  plat::Dict run(const plat::Dict& args) { return cmdSession(args, "s1", host()); }

  bool hostGone_ = false;
  std::vector<std::string> events_;
};

std::vector<std::string> keysOf(const plat::Dict& d) {
  std::vector<std::string> keys;
  for (const auto& [k, v] : d) keys.push_back(k);
  return keys;
}

TEST_F(SessionStartTest, HostGoneAtEntryGivesOnlyItsErrorAndTouchesNothing) {
  hostGone_ = true;
  plat::Dict r = run({{"sock", "/nonexistent/video.sock"}});
  EXPECT_EQ(r, (plat::Dict{{"error", "pelio-host is gone"}}));
  EXPECT_FALSE(std::filesystem::exists(Arrangement::file()));
  EXPECT_EQ(test::agentLogText().find("session s1"), std::string::npos);
  EXPECT_TRUE(events_.empty());
}

TEST_F(SessionStartTest, ForeignDisplayStillOnLineGivesTheLeftoverFailureOnly) {
  plat::desk::admin::addForeignVirtual(kPelioVendor, kPelioProduct, 1, std::nullopt);
  Listener sender;
  plat::Dict r = run({{"sock", sender.path()}});
  ASSERT_NE(r.find("failure"), r.end());
  EXPECT_EQ(r["failure"], plat::Value("leftover_displays"));
  EXPECT_EQ(r.find("args"), r.end());
  EXPECT_FALSE(sender.connectionWaiting());
  EXPECT_FALSE(std::filesystem::exists(Arrangement::file()));
}

TEST_F(SessionStartTest, NothingListeningGivesTheSocketFailureAfterAboutASecond) {
  auto start = test::SteadyClock::now();
  plat::Dict r = run({{"sock", (test::makeTempDir("none") / "video.sock").string()}});
  // The connection is tried for 1 s; the margin is for a loaded machine.
  EXPECT_LT(test::secondsSince(start), 6.0);
  EXPECT_EQ(r, (plat::Dict{{"error", "capture start cancelled: host socket unavailable"},
                           {"failure", "capture_start"}}));
  EXPECT_FALSE(std::filesystem::exists(Arrangement::file()));
  EXPECT_TRUE(events_.empty());
}

TEST_F(SessionStartTest, CancelFileBeforeTheStartStopsTheConnectionAtOnce) {
  Listener sender;
  std::filesystem::create_directories(Paths::ctl());
  std::ofstream(Paths::ctl() / "s1.cancel") << "";
  plat::Dict r = run({{"sock", sender.path()}});
  EXPECT_EQ(keysOf(r), (std::vector<std::string>{"error", "failure"}));
  EXPECT_EQ(r["error"], plat::Value("capture start cancelled: host socket unavailable"));
  EXPECT_FALSE(sender.connectionWaiting());
}

TEST_F(SessionStartTest, ArrangementNotSavedFinishesTheLinkAndGivesItsFailureOnly) {
  // A file where the support directory should be: the arrangement cannot be written.
  std::filesystem::create_directories(Paths::support().parent_path());
  std::ofstream(Paths::support()) << "not a directory";
  Listener sender;
  plat::Dict r = run({{"sock", sender.path()}});
  EXPECT_EQ(r, (plat::Dict{{"error", "cannot save display arrangement"}, {"failure", "display_mode"}}));
  EXPECT_TRUE(sender.connectedAndClosed());
  EXPECT_TRUE(events_.empty());
}

TEST_F(SessionStartTest, VirtualDisplayNotCreatedPutsTheDesktopBackAndGivesItsFailureOnly) {
  plat::knob::set("desk.vd.create", "nil");
  Listener sender;
  plat::Dict r = run({{"sock", sender.path()}, {"maxSeconds", 0.0}});
  EXPECT_EQ(r, (plat::Dict{{"error", "virtual display init failed"}, {"failure", "display_mode"}}));
  EXPECT_TRUE(sender.connectedAndClosed());
  // The desktop matched the saved arrangement, so its file is gone.
  EXPECT_FALSE(std::filesystem::exists(Arrangement::file()));
  EXPECT_TRUE(events_.empty());
}

}  // namespace
}  // namespace pelio
