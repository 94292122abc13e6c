/*
 * Pins down how JSON text turns into a list of scripted samples and how unusable text is refused.
 * The first test parses one script holding six samples and reads their fields back, the second
 * demands a failure together with a message, and the last one goes through the loader, which takes
 * a path after an @ or the script text itself. The error string is an out parameter that the
 * caller owns.
 */
#include "platform/capture/frame_script.h"

#include <gtest/gtest.h>

#include <fstream>

#include "tests/support/test_env.h"

namespace plat::cap {
namespace {

TEST(FrameScript, ParsesEveryShapeOfSample) {
  std::string error;
  auto script = parseFrameScript(R"({"loop": true, "samples": [
      {"status": 0, "dirtyRects": [[0, 0, 10.5, 4]], "color": [255, 255, 255]},
      {"status": 1},
      {"status": "zero", "image": "wrongSize", "attachments": "dict", "pts": "invalid"},
      {"status": null, "dirtyRects": "malformed", "output": "audio", "displayTime": "string"},
      {"attachments": "empty"}, {"attachments": "absent", "image": "desktop"}]})",
                                 &error);
  ASSERT_TRUE(script) << error;
  EXPECT_TRUE(script->loop);
  // An ASSERT, since the lines below index up to s[5] and would read past the end of a shorter
  // list.
  ASSERT_EQ(script->samples.size(), 6u);
  const auto& s = script->samples;
  // Sample 0 names no image and comes out as fill, while sample 1, with status 1, comes out as
  // none.
  EXPECT_EQ(s[0].image, ScriptedSample::Image::fill);
  EXPECT_EQ(s[0].rects, ScriptedSample::Rects::list);
  ASSERT_EQ(s[0].rectList.size(), 1u);
  EXPECT_EQ(s[0].rectList[0].find("Width")->asNumber(), 10.5);
  EXPECT_EQ(s[0].color[0], 255);
  EXPECT_EQ(s[1].image, ScriptedSample::Image::none);
  EXPECT_EQ(s[1].rects, ScriptedSample::Rects::absent);
  EXPECT_EQ(*s[2].status->asString(), "zero");
  EXPECT_EQ(s[2].image, ScriptedSample::Image::wrongSize);
  EXPECT_FALSE(s[2].ptsValid);
  EXPECT_FALSE(s[3].status.has_value());
  EXPECT_EQ(s[3].rects, ScriptedSample::Rects::malformed);
  EXPECT_EQ(s[3].output, OutputType::audio);
  EXPECT_EQ(s[3].displayTime, ScriptedSample::DisplayTime::string);
  EXPECT_EQ(s[4].attachments, ScriptedSample::Attachments::empty);
  EXPECT_EQ(s[5].image, ScriptedSample::Image::desktop);
}

TEST(FrameScript, RefusesWhatIsNotAScript) {
  // The texts fail at different depths: broken JSON, JSON of the wrong shape, then single bad
  // fields, such as a rectangle of three numbers or a colour component of 300.
  for (const char* text : {"", "{", "42", R"({"samples": 3})", R"([{"image": "sparkles"}])",
                           R"([{"dirtyRects": [[1, 2, 3]]}])", R"([{"color": [1, 2, 300]}])", R"([7])"}) {
    std::string error;
    EXPECT_FALSE(parseFrameScript(text, &error)) << text;
    EXPECT_FALSE(error.empty()) << text;
  }
}

TEST(FrameScript, LoadsFromAFileOrInline) {
  const auto dir = pelio::test::makeTempDir("script");
  std::ofstream(dir / "s.json") << R"([{"status": 1}, {"status": 0}])";
  std::string error;
  auto fromFile = loadFrameScript("@" + (dir / "s.json").string(), &error);
  ASSERT_TRUE(fromFile) << error;
  EXPECT_EQ(fromFile->samples.size(), 2u);
  EXPECT_TRUE(loadFrameScript(R"([{"status": 1}])", &error));
  // All three loads share error, so the failing one stays last for its message to be checked.
  EXPECT_FALSE(loadFrameScript("@" + (dir / "missing.json").string(), &error));
  EXPECT_NE(error.find("cannot read"), std::string::npos);
}

}  // namespace
}  // namespace plat::cap
