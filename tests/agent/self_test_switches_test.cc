#include "agent/self_test_switches.h"

#include <gtest/gtest.h>

#include <limits>

namespace pelio {
namespace {

using Args = std::vector<std::string>;

TEST(SelfTestSwitches, FirstInTableOrderWinsByExactMatch) {
  struct Case {
    Args args;
    std::optional<std::string_view> chosen;
  } cases[] = {
      {{"p", "--selftest-bitrate", "--selftest-bitrate-stress"}, "--selftest-bitrate-stress"},
      {{"p", "--selftest-bitrate-stress"}, "--selftest-bitrate-stress"},
      {{"p", "--selftest-bitrate", "h264", "a", "b", "c"}, "--selftest-bitrate"},
      {{"p", "--selftest-video=1"}, std::nullopt},
      {{"p", "--SELFTEST-VIDEO"}, std::nullopt},
      {{"p", "--selftest-vid"}, std::nullopt},
      {{"p", "--selftest-display-notifications", "--selftest-video"}, "--selftest-video"},
      {{"p", "--selftest-display-notifications"}, std::nullopt},
      {{"--selftest-video"}, "--selftest-video"},  // element 0 counts too
      {{"p", "--selftest-stream", "--selftest-leftover-displays"}, "--selftest-leftover-displays"},
      {{"p", "--logs", "/x"}, std::nullopt},
  };
  for (const auto& c : cases) {
    auto choice = chooseSelfTest(c.args);
    if (!c.chosen) {
      EXPECT_FALSE(choice) << c.args[1];
    } else {
      ASSERT_TRUE(choice) << *c.chosen;
      EXPECT_EQ(choice->name, *c.chosen);
    }
  }
}

TEST(SelfTestSwitches, TableOrder) {
  const char* expected[] = {
      "--selftest-leftover-displays", "--selftest-bitrate-stress",   "--selftest-idle-watchdog",
      "--selftest-session-watchdog",  "--selftest-display-policy",   "--selftest-virtual-display",
      "--selftest-soak-control",      "--selftest-link",             "--selftest-video",
      "--selftest-capture-start",     "--selftest-encoder",          "--selftest-stream",
      "--selftest-sharpen",           "--selftest-bitrate",          "--selftest-display-notifications",
  };
  ASSERT_EQ(selfTestSwitches().size(), std::size(expected));
  for (size_t i = 0; i < std::size(expected); ++i) EXPECT_EQ(selfTestSwitches()[i].name, expected[i]);
}

TEST(SelfTestSwitches, VirtualDisplayCount) {
  struct Case {
    Args after;
    int64_t count;
  } cases[] = {
      {{"12"}, 12},
      {{"+7"}, 7},
      {{"-3"}, -3},
      {{"0"}, 0},
      {{"12 "}, 5},
      {{" 12"}, 5},
      {{"abc"}, 5},
      {{"--tmp", "/x"}, 5},
      {{}, 5},
      {{""}, 5},
      {{"+"}, 5},
      {{"-"}, 5},
      {{"9223372036854775807"}, std::numeric_limits<int64_t>::max()},
      {{"-9223372036854775808"}, std::numeric_limits<int64_t>::min()},
      {{"9223372036854775808"}, 5},
      {{"1e3"}, 5},
  };
  for (const auto& c : cases) {
    Args args = {"p", "--selftest-virtual-display"};
    args.insert(args.end(), c.after.begin(), c.after.end());
    auto choice = chooseSelfTest(args);
    ASSERT_TRUE(choice);
    EXPECT_EQ(choice->test, SelfTest::virtualDisplay);
    EXPECT_EQ(choice->count, c.count) << (c.after.empty() ? "(none)" : c.after[0]);
  }
}

TEST(SelfTestSwitches, ArgumentsPassed) {
  auto encoder = chooseSelfTest({"p", "--tmp", "/t", "--selftest-encoder"});
  ASSERT_TRUE(encoder);
  EXPECT_TRUE(encoder->rest.empty());
  encoder = chooseSelfTest({"p", "before", "--selftest-encoder", "h264", "420v"});
  ASSERT_TRUE(encoder);
  EXPECT_EQ(encoder->rest, (Args{"h264", "420v"}));
  // Every argument after the first occurrence, a repeated switch included.
  auto stream = chooseSelfTest({"p", "--selftest-stream", "hevc", "--selftest-stream"});
  EXPECT_EQ(stream->rest, (Args{"hevc", "--selftest-stream"}));
  auto link = chooseSelfTest({"p", "--selftest-link", "/tmp/s.sock", "x"});
  ASSERT_TRUE(link);
  EXPECT_EQ(link->next, "/tmp/s.sock");
  link = chooseSelfTest({"p", "--selftest-link"});
  ASSERT_TRUE(link);
  EXPECT_FALSE(link->next);
  auto plain = chooseSelfTest({"p", "--selftest-video", "extra"});
  EXPECT_TRUE(plain->rest.empty());
  EXPECT_FALSE(plain->next);
}

}  // namespace
}  // namespace pelio
