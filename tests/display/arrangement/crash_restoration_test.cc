// The start-time repair of an arrangement left behind by an agent that did
// not finish its teardown: what it moves, logs, reports and deletes.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "agent/json_output.h"
#include "display/arrangement.h"
#include "platform/core/knob.h"
#include "platform/desktop/desktop_admin.h"
#include "platform/desktop/displays.h"
#include "tests/display/arrangement/arrangement_test_support.h"

namespace pelio {
namespace {

namespace fs = std::filesystem;
namespace admin = plat::desk::admin;
using test::agentLogText;
using test::countOf;
using test::plugMonitor;

constexpr char kLeadIn[] = "display arrangement from session ";

struct Event {
  std::string kind;
  plat::Dict fields;
};

class CrashRestoration : public test::ArrangementTest {
 protected:
  void restoreNow() {
    restoreArrangementAfterCrash(
        [this](std::string_view kind, plat::Dict fields) { events_.push_back({std::string(kind), std::move(fields)}); });
  }
  // The line as it must read, with the restore's result as the agent logs it.
  static std::string line(const SavedArrangement& s, const plat::Dict& result, bool matches) {
    return kLeadIn + s.session + " (saved " + s.saved + ") restored after an unclean end: " +
           jsonString(plat::Value(result)) + " matches=" + (matches ? "true" : "false");
  }
  std::vector<Event> events_;
};

TEST_F(CrashRestoration, PutsMovedDisplaysBackReportsAndDeletesTheFile) {
  uint32_t monitor = plugMonitor(5, {1512, 0});
  uint32_t unplugged = plugMonitor(6, {3432, 0});
  SavedArrangement saved{plat::desk::mainDisplay(), Arrangement::places(), "sess-1", "2026-03-01T09:15:42.123Z"};
  ASSERT_TRUE(Arrangement::save(saved));
  // A monitor was unplugged; the session had made another display main,
  // then the agent died.
  ASSERT_TRUE(admin::removeDisplay(unplugged));
  admin::displace(-1512, -40);

  restoreNow();
  EXPECT_EQ(plat::desk::bounds(monitor).origin, (plat::Point{1512, 0}));
  plat::Dict result{{"after", Arrangement::describe()}, {"changed", true}, {"complete", 0}};
  EXPECT_EQ(countOf(agentLogText(), line(saved, result, true)), 1) << agentLogText();
  ASSERT_EQ(events_.size(), 1u);
  EXPECT_EQ(events_[0].kind, "display-restored-after-crash");
  EXPECT_EQ(events_[0].fields, (plat::Dict{{"session", "sess-1"}, {"matches", true}}));
  EXPECT_FALSE(fs::exists(Arrangement::file()));
}

TEST_F(CrashRestoration, ReportsAndDeletesEvenWhenNothingMoved) {
  plugMonitor(5, {1512, 0});
  SavedArrangement saved{plat::desk::mainDisplay(), Arrangement::places(), "sess-2", "t"};
  ASSERT_TRUE(Arrangement::save(saved));
  restoreNow();
  plat::Dict result{{"after", Arrangement::describe()}, {"changed", false}};
  EXPECT_EQ(countOf(agentLogText(), line(saved, result, true)), 1) << agentLogText();
  ASSERT_EQ(events_.size(), 1u);
  EXPECT_FALSE(fs::exists(Arrangement::file()));
}

TEST_F(CrashRestoration, KeepsTheFileWhenTheDesktopStillDiffers) {
  uint32_t monitor = plugMonitor(5, {1512, 0});
  SavedArrangement saved{plat::desk::mainDisplay(), Arrangement::places(), "sess-3", "t"};
  ASSERT_TRUE(Arrangement::save(saved));
  ASSERT_TRUE(admin::setOrigin(monitor, {1512, 300}));
  plat::knob::set("desk.cfg.originIgnored", "1");

  restoreNow();
  std::string log = agentLogText();
  EXPECT_EQ(countOf(log, kLeadIn), 1) << log;
  EXPECT_NE(log.find("(saved t) restored after an unclean end: "), std::string::npos) << log;
  EXPECT_NE(log.find(" matches=false"), std::string::npos) << log;
  ASSERT_EQ(events_.size(), 1u);
  EXPECT_EQ(events_[0].fields, (plat::Dict{{"session", "sess-3"}, {"matches", false}}));
  EXPECT_EQ(Arrangement::load(), saved);

  // The next start tries again, and succeeds once the desktop lets it.
  plat::knob::clearAll();
  restoreNow();
  ASSERT_EQ(events_.size(), 2u);
  EXPECT_EQ(events_[1].fields, (plat::Dict{{"session", "sess-3"}, {"matches", true}}));
  EXPECT_FALSE(fs::exists(Arrangement::file()));
}

TEST_F(CrashRestoration, DoesNothingWithoutAValidFile) {
  uint32_t monitor = plugMonitor(5, {1512, 0});
  ASSERT_TRUE(admin::setOrigin(monitor, {1512, 300}));
  restoreNow();  // no file at all
  EXPECT_TRUE(events_.empty());
  EXPECT_EQ(countOf(agentLogText(), "display arrangement"), 0) << agentLogText();

  fs::create_directories(Arrangement::file().parent_path());
  // A place with its "x" beyond the 32-bit range.
  std::ofstream(Arrangement::file())
      << R"({"main":1,"displays":[{"id":1,"vendor":3502,"model":45079,"serial":1,"x":2147483648,"y":0,)"
         R"("virtual":false}],"session":"s","saved":"t"})";
  restoreNow();
  EXPECT_TRUE(events_.empty());
  EXPECT_EQ(countOf(agentLogText(), kLeadIn), 0);
  EXPECT_EQ(countOf(agentLogText(), " is not valid; ignored"), 1);
  EXPECT_TRUE(fs::exists(Arrangement::file()));
  EXPECT_EQ(plat::desk::bounds(monitor).origin, (plat::Point{1512, 300}));
}

}  // namespace
}  // namespace pelio
