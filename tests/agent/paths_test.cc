#include "agent/paths.h"

#include <gtest/gtest.h>

namespace pelio {
namespace {

namespace fs = std::filesystem;

TEST(Paths, Setting) {
  fs::path home = Paths::home();
  fs::path cwd = fs::current_path();
  struct Case {
    std::vector<std::string> args;
    const char* option;
    fs::path expected;
  } cases[] = {
      {{"p", "--logs", "/a", "--logs", "/b"}, "--logs", "/a"},
      {{"p", "--tmp"}, "--tmp", "/tmp/pelio-spike"},
      {{"p"}, "--tmp", "/tmp/pelio-spike"},
      {{"p"}, "--logs", home / "Library/Logs/pelio-spike"},
      {{"p"}, "--support", home / "Library/Application Support/PelioSpike"},
      {{"p", "--support", "~/mine"}, "--support", home / "mine"},
      {{"p", "--support", "~//mine"}, "--support", home / "mine"},
      {{"p", "--support", "rel/dir"}, "--support", cwd / "rel/dir"},
      {{"p", "--support", "~"}, "--support", cwd / "~"},
      {{"p", "--support", "~other/x"}, "--support", cwd / "~other/x"},
      {{"p", "--logs", "--tmp", "/t"}, "--logs", cwd / "--tmp"},
      {{"p", "--logs=/x"}, "--logs", home / "Library/Logs/pelio-spike"},
  };
  const std::string_view fallbacks[] = {kDefaultLogs, kDefaultSupport, kDefaultTmp};
  for (const auto& c : cases) {
    std::string_view option = c.option;
    std::string_view fallback = option == kLogsOption ? fallbacks[0] : option == kSupportOption ? fallbacks[1] : fallbacks[2];
    EXPECT_EQ(Paths::setting(c.args, option, fallback), c.expected) << c.args.size() << " " << option;
  }
}

}  // namespace
}  // namespace pelio
