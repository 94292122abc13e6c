// The sender's command line and its cues: what each accepted form means,
// and the forms refused with a usage error.

#include "peers/sender/cue.h"

#include <gtest/gtest.h>

#include "peers/sender/sender_options.h"

namespace pelio::peers {
namespace {

// A cue is an action, an optional argument after ':' or '=', and '@' with the time in seconds.
// Each kind fills only its own fields.
TEST(Cue, AcceptedFormsAndWhatTheyMean) {
  auto key = parseCue("key:3@1.5", nullptr);
  ASSERT_TRUE(key);
  EXPECT_EQ(key->kind, CueKind::key);
  EXPECT_EQ(key->stripe, 3);
  EXPECT_DOUBLE_EQ(key->atSeconds, 1.5);
  // The text before '@' is kept as written; the run's request records are later found by it, as in
  // "key:1/1/keyAfterRequest".
  EXPECT_EQ(key->what, "key:3");

  auto all = parseCue("refresh@0", nullptr);
  ASSERT_TRUE(all);
  EXPECT_EQ(all->kind, CueKind::refresh);
  // Without a stripe the cue stands for all stripes: with two of them the peer sends two refresh
  // requests.
  EXPECT_FALSE(all->stripe);

  auto rate = parseCue("bitrate=18446744073709551615@2", nullptr);
  // 2^64 - 1 has to be parsed as an integer. A double would round it up to 2^64, which no longer
  // fits.
  ASSERT_TRUE(rate);
  EXPECT_EQ(rate->bitsPerSecond, UINT64_MAX);

  auto resize = parseCue("resize=2560,1600,2,59.94@3", nullptr);
  ASSERT_TRUE(resize);
  EXPECT_EQ(resize->resize.width, 2560);
  EXPECT_EQ(resize->resize.height, 1600);
  EXPECT_DOUBLE_EQ(resize->resize.scale, 2);
  // Only the rate and the scale may be fractions; width and height are compared as whole numbers.
  EXPECT_DOUBLE_EQ(resize->resize.hz, 59.94);

  for (auto [text, kind] : {std::pair{"ack@0", CueKind::ack}, {"still-arm@0", CueKind::stillArm},
                            {"still-pull@0", CueKind::stillPull}, {"malformed@0", CueKind::malformed},
                            {"malformed-zero@0", CueKind::malformedZero}, {"close@0", CueKind::close},
                            {"stop-reading@0", CueKind::stopReading}}) {
    auto c = parseCue(text, nullptr);
    ASSERT_TRUE(c) << text;
    EXPECT_EQ(c->kind, kind) << text;
  }
}

TEST(Cue, RefusedForms) {
  // Stripe 256 is refused because the request carries the stripe in one byte. The separators
  // aren't interchangeable either: "key=1" and "close=1" fail, as does an argument on a cue that
  // takes none. A negative or NaN time is no time.
  for (const char* text : {"key", "key@", "key@-1", "key@nan", "key:256@1", "key:x@1", "key=1@1", "bitrate@1",
                           "bitrate=-5@1", "bitrate=1.5@1", "resize=1,2,3@1", "resize=a,2,3,4@1",
                           "resize=1,2,-3,4@1", "ack:1@1", "close=1@1", "bogus@1", "@1"}) {
    // Each refusal must also leave a reason for the usage error. Passing nullptr instead, as
    // above, means the caller doesn't want one.
    std::string why;
    EXPECT_FALSE(parseCue(text, &why)) << text;
    EXPECT_FALSE(why.empty()) << text;
  }
}

TEST(SenderOptions, ParsesEveryOption) {
  // --png joins frame number and file with a colon, and --send may be repeated; the cues keep the
  // order of the command line.
  std::vector<std::string> args = {"--socket", "/tmp/s.sock", "--seconds", "2.5", "--png", "7:/tmp/f.png",
                                   "--still-buf", "/still", "--scale", "2", "--ack-all", "--send", "key@1",
                                   "--send", "close@2"};
  auto parsed = parseSenderOptions(args);
  ASSERT_TRUE(parsed.options) << parsed.error;
  const SenderOptions& o = *parsed.options;
  EXPECT_EQ(o.socketPath, "/tmp/s.sock");
  EXPECT_DOUBLE_EQ(o.seconds, 2.5);
  EXPECT_EQ(o.pngFrame, 7u);
  EXPECT_EQ(o.pngFile, "/tmp/f.png");
  EXPECT_EQ(o.stillBuffer, "/still");
  EXPECT_DOUBLE_EQ(o.scale, 2);
  EXPECT_TRUE(o.ackAll);
  ASSERT_EQ(o.cues.size(), 2u);
  EXPECT_EQ(o.cues[1].kind, CueKind::close);

  auto defaults = parseSenderOptions(std::vector<std::string>{"--socket", "s"});
  ASSERT_TRUE(defaults.options);
  EXPECT_DOUBLE_EQ(defaults.options->seconds, kDefaultSeconds);
  EXPECT_DOUBLE_EQ(defaults.options->scale, 1);
}

TEST(SenderOptions, RefusesBadCommandLines) {
  // 103 characters is the longest path accepted. With its closing zero it takes 104 bytes, which
  // fits into the 108 of Linux's sun_path.
  std::string path103(103, 'p'), path104(104, 'p');
  EXPECT_TRUE(parseSenderOptions(std::vector<std::string>{"--socket", path103}).options);
  // The socket is the one required option, so "--seconds 1" alone fails. A scale of 0 is refused,
  // and --png needs text on both sides of its colon.
  std::vector<std::vector<std::string>> cases = {
      {},
      {"--socket"},
      {"--socket", ""},
      {"--socket", path104},
      {"--seconds", "1"},
      {"--socket", "s", "--seconds", "-1"},
      {"--socket", "s", "--scale", "0"},
      {"--socket", "s", "--png", "7"},
      {"--socket", "s", "--png", ":f.png"},
      {"--socket", "s", "--png", "7:"},
      {"--socket", "s", "--send", "key"},
      {"--socket", "s", "--bogus", "1"},
  };
  for (const auto& args : cases) {
    auto parsed = parseSenderOptions(args);
    EXPECT_FALSE(parsed.options) << (args.empty() ? "(none)" : args.back());
    EXPECT_FALSE(parsed.error.empty());
  }
}

}  // namespace
}  // namespace pelio::peers
