// The "selftest-runtime" command as the host sees it: a command file in, a
// result file out, from the real agent on this case's private desktop.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdint>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "platform/core/unique_fd.h"
#include "platform/core/value.h"
#include "platform/desktop/desktop_admin.h"
#include "platform/desktop/displays.h"
#include "platform/json/json_parser.h"
#include "platform/runtime/spawn.h"
#include "tests/support/agent_process.h"
#include "tests/support/files.h"

namespace pelio::test {
namespace {

// Far beyond a command that sleeps 0.05 s, for a loaded machine.
constexpr double kResultSeconds = 20;

struct ToolRun {
  int status = -1;
  std::string out;
};

// platctl on the desktop this process shares with the agent (PLAT_DESKTOP).
ToolRun platctl(const std::vector<std::string>& args) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return {};
  plat::UniqueFd readEnd(fds[0]), writeEnd(fds[1]);
  auto spawned = plat::rt::spawn(PLATCTL_PATH, args, writeEnd.get());
  writeEnd.reset();
  auto* process = std::get_if<plat::rt::Process>(&spawned);
  if (process == nullptr) return {};
  ToolRun run;
  char buf[4096];
  for (ssize_t n; (n = ::read(readEnd.get(), buf, sizeof buf)) > 0;) run.out.append(buf, static_cast<size_t>(n));
  auto status = process->waitExit(kResultSeconds);
  if (status && status->exited()) run.status = status->code;
  return run;
}

uint32_t platctlAddDisplay(const std::string& name) {
  ToolRun added = platctl({"display", "add", "--name", name, "--points", "800x600"});
  EXPECT_EQ(added.status, 0) << added.out;
  return added.status == 0 ? static_cast<uint32_t>(std::stoul(added.out)) : 0;
}

size_t platformOnlineCount() { return plat::desk::onlineDisplays(64).count; }

class RuntimeCommand {
 public:
  explicit RuntimeCommand(const std::string& knobs = "") {
    // The program reads its knobs from the environment it starts with.
    if (knobs.empty()) {
      unsetenv("PLAT_KNOBS");
    } else {
      setenv("PLAT_KNOBS", knobs.c_str(), 1);
    }
    started_ = agent_.start() && agent_.waitForLog("agent start build=", kResultSeconds);
    unsetenv("PLAT_KNOBS");
  }

  bool started() const { return started_; }
  const AgentProcess& agent() const { return agent_; }

  // The result file of one "selftest-runtime" command; null when none came.
  plat::Value run() {
    std::string id = "rt" + std::to_string(++runs_);
    agent_.command(id + ".cmd.json", R"({"cmd":"selftest-runtime","id":")" + id + R"("})");
    if (!agent_.waitForFile(agent_.ctl() / (id + ".result.json"), kResultSeconds)) return {};
    return plat::json::parse(readFile(agent_.ctl() / (id + ".result.json"))).value.value_or(plat::Value());
  }

 private:
  AgentProcess agent_;
  bool started_ = false;
  int runs_ = 0;
};

int64_t intAt(const plat::Value& result, const char* key) {
  const plat::Value* v = result.find(key);
  return v != nullptr && v->isInt() ? *v->asInt() : -1;
}

std::optional<bool> boolAt(const plat::Value& result, const char* key) {
  const plat::Value* v = result.find(key);
  return v != nullptr ? v->asBool() : std::nullopt;
}

TEST(RuntimeCommandTest, AnswersEveryKeyOfItsTableWithItsTypeAndValue) {
  RuntimeCommand command;
  ASSERT_TRUE(command.started()) << command.agent().stdErr();
  plat::Value result = command.run();
  ASSERT_TRUE(result.isDict()) << command.agent().agentLog();

  // The stand-in application of a background agent on a fresh desktop with
  // its one built-in display and the system's arrow cursor.
  const struct {
    const char* key;
    plat::Value want;
  } table[] = {
      {"applicationCreated", true},     {"screens", int64_t{1}},  {"cursorReadable", true},
      {"cursorRenders", int64_t{1}},    {"mainThread", true},     {"activationPolicy", int64_t{2}},
      {"windows", int64_t{0}},          {"mainMenu", false},      {"id", "rt1"},
      {"cmd", "selftest-runtime"},
  };
  for (const auto& row : table) {
    const plat::Value* got = result.find(row.key);
    ASSERT_NE(got, nullptr) << row.key;
    // A number written with a fraction would parse as real: kind and value both.
    EXPECT_EQ(*got, row.want) << row.key << " = " << got->description();
  }
  // The watch ran its 0.05 s before the answer was built.
  const plat::Value* elapsed = result.find("elapsedS");
  ASSERT_NE(elapsed, nullptr);
  ASSERT_TRUE(elapsed->isNumber());
  EXPECT_GE(*elapsed->asNumber(), 0.05);
  EXPECT_EQ(result.asDict()->size(), std::size(table) + 1) << result.description();
}

TEST(RuntimeCommandTest, ScreensFollowTheDisplaysPlatctlAddsAndRemoves) {
  RuntimeCommand command;
  ASSERT_TRUE(command.started()) << command.agent().stdErr();
  EXPECT_EQ(intAt(command.run(), "screens"), 1);

  uint32_t side = platctlAddDisplay("Side");
  ASSERT_NE(side, 0u);
  EXPECT_EQ(intAt(command.run(), "screens"), 2);

  ASSERT_NE(platctlAddDisplay("Top"), 0u);
  EXPECT_EQ(intAt(command.run(), "screens"), 3);
  EXPECT_EQ(platformOnlineCount(), 3u);

  ASSERT_EQ(platctl({"display", "remove", std::to_string(side)}).status, 0);
  EXPECT_EQ(intAt(command.run(), "screens"), 2);
}

TEST(RuntimeCommandTest, ScreensStopAtTheThirtyTwoDisplaysTheAgentSees) {
  RuntimeCommand command;
  ASSERT_TRUE(command.started()) << command.agent().stdErr();
  plat::desk::admin::DisplaySpec spec;
  spec.name = "Wall";
  while (platformOnlineCount() < 34) ASSERT_NE(plat::desk::admin::addDisplay(spec), 0u);
  EXPECT_EQ(intAt(command.run(), "screens"), 32);
}

// What the cursor looks like to the agent, and whether its watch renders it.
struct CursorCase {
  const char* name;
  const char* knobs;                  // the agent's PLAT_KNOBS
  std::vector<std::string> platctl;   // run before the command, when not empty
  bool readable;
  int64_t renders;
};

void PrintTo(const CursorCase& c, std::ostream* os) { *os << c.name; }

class RuntimeCursorTest : public testing::TestWithParam<CursorCase> {};

TEST_P(RuntimeCursorTest, ReadableAndRendersFollowTheCursor) {
  const CursorCase& c = GetParam();
  if (!c.platctl.empty()) {
    ASSERT_EQ(platctl(c.platctl).status, 0);
  }
  RuntimeCommand command(c.knobs);
  ASSERT_TRUE(command.started()) << command.agent().stdErr();
  plat::Value result = command.run();
  ASSERT_TRUE(result.isDict()) << command.agent().agentLog();
  EXPECT_EQ(boolAt(result, "cursorReadable"), c.readable);
  EXPECT_EQ(intAt(result, "cursorRenders"), c.renders);
}

INSTANTIATE_TEST_SUITE_P(
    Cursors, RuntimeCursorTest,
    testing::Values(
        CursorCase{"set_by_an_application", "", {"cursor", "set", "64x64", "--size-pt", "32x32", "--hot", "7,3"},
                   true, 1},
        // The watch falls back to the arrow; the readable check does not.
        CursorCase{"no_current_cursor", "desk.cursor.none=1", {}, false, 1},
        CursorCase{"no_image", "desk.cursor.image=none", {}, false, 0},
        CursorCase{"zero_width_image", "desk.cursor.zeroWidth=1", {}, false, 0},
        // Readable, but beyond the 256 points a rendered cursor may have.
        CursorCase{"wider_than_256_points", "", {"cursor", "set", "64x64", "--size-pt", "300x32"}, true, 0}),
    [](const testing::TestParamInfo<CursorCase>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace pelio::test
