// platctl as a shell user sees it: exit statuses, output, and its effect on
// the desktop this process shares.

#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>

#include <string>

#include "platform/desktop/displays.h"
#include "platform/desktop/window.h"
#include "platform/json/json_parser.h"

namespace {

// The tool's exit status and standard output; status is -1 when it could not be started or did not
// exit normally.
struct Result {
  int status;
  std::string out;
};

Result run(const std::string& args) {
  // The shell splits `args` into words. Standard error is dropped, so `out` holds just what a
  // script would capture.
  std::string cmd = std::string(PLATCTL_PATH) + " " + args + " 2>/dev/null";
  FILE* p = popen(cmd.c_str(), "r");
  Result r{-1, ""};
  if (p == nullptr) return r;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) r.out.append(buf, n);
  int status = pclose(p);
  r.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return r;
}

// Each case is a missing word, an unknown command, a malformed value or a missing option. "display
// add --points 10", for instance, gives one number where two are needed.
TEST(Platctl, UsageErrorsExitWithTwo) {
  const char* cases[] = {
      "",
      "bogus",
      "display",
      "display remove",
      "display remove x",
      "display add --points 10",
      "window add --display 1",
      "window move 1 nowhere",
      "knob novalue",
      "permission maybe",
      "cursor set 0x0",
      "displace 1",
      "vd add-foreign",
  };
  for (const char* c : cases) EXPECT_EQ(run(c).status, 2) << c;
}

// These parse without a usage error, so the status 1 comes from the desktop turning the request
// down.
TEST(Platctl, RefusalsExitWithOne) {
  const char* cases[] = {"display remove 99", "display sleep 99", "window remove 99", "vd terminate 1",
                         "display mirror 1 1", "png 99 /dev/null"};
  for (const char* c : cases) EXPECT_EQ(run(c).status, 1) << c;
}

TEST(Platctl, ShowIsJSONOfTheSharedState) {
  auto add = run("display add --name Side --points 640x480 --hz 60,30 --serial 7");
  ASSERT_EQ(add.status, 0);
  auto shown = run("show");
  ASSERT_EQ(shown.status, 0);
  auto v = plat::json::parse(shown.out);
  ASSERT_TRUE(v) << v.error;
  const auto* displays = v.value->find("displays")->asArray();
  // The added display comes after the one the desktop starts with, hence two entries and index 1
  // below.
  ASSERT_EQ(displays->size(), 2u);
  EXPECT_EQ(*(*displays)[1].find("name")->asString(), "Side");
  // Each rate in --hz makes a mode of its own, so "60,30" gives two.
  EXPECT_EQ((*displays)[1].find("modes")->asArray()->size(), 2u);
  // `add` prints the new ID and a line feed, at which stoul stops. Looking the ID up through the
  // library in this process shows that both see one desktop.
  EXPECT_EQ(plat::desk::serialNumber(static_cast<uint32_t>(std::stoul(add.out))), 7u);
  EXPECT_EQ(v.value->find("windows")->asArray()->size(), 1u);
}

TEST(Platctl, WindowsAndFlagsFromTheShell) {
  auto w = run("window add --display 1 --bounds 10,40,100,50 --owner Motion --pid 4242 --layer 3");
  ASSERT_EQ(w.status, 0);
  auto list = plat::desk::windows(true);
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[1].ownerName, "Motion");
  EXPECT_EQ(list[1].ownerPID, 4242);
  // Cuts the line feed after the window number, which would otherwise end up in the next shell
  // command.
  std::string n = w.out.substr(0, w.out.size() - 1);
  ASSERT_EQ(run("window hide " + n).status, 0);
  EXPECT_EQ(plat::desk::windows(true).size(), 1u);
  ASSERT_EQ(run("display flags 1 --active off").status, 0);
  EXPECT_FALSE(plat::desk::isActive(1));
  ASSERT_EQ(run("display flags 1 --online off").status, 0);
  EXPECT_FALSE(plat::desk::isOnline(1));
  EXPECT_EQ(plat::desk::onlineDisplays(32).count, 0u);
  ASSERT_EQ(run("display flags 1 --online on --active on").status, 0);
  EXPECT_TRUE(plat::desk::isActive(1));
}

TEST(Platctl, InitReplacesADesktopOfAnotherLayout) {
  // This process has not opened the desktop: the tool finds the bad file.
  std::string path = getenv("PLAT_DESKTOP");
  // Opening the file for writing replaces whatever the desktop held with text that openDesktop()
  // must refuse. `show` then fails, `init` makes a new desktop, and only after that does this
  // process open it.
  FILE* f = fopen(path.c_str(), "w");
  ASSERT_NE(f, nullptr);
  fputs("not a desktop", f);
  fclose(f);
  EXPECT_EQ(run("show").status, 1);
  EXPECT_EQ(run("init").status, 0);
  EXPECT_EQ(run("show").status, 0);
  EXPECT_EQ(plat::desk::onlineDisplays(32).count, 1u);
}

}  // namespace
