// The configuration message body the sender decodes: its exact text for one
// full configuration, the JSON kind of every field, one field per flag, and a
// body that stays JSON when a number has no JSON spelling.

#include "session/session_config.h"

#include <gtest/gtest.h>

#include <limits>
#include <string>

#include "platform/json/json_parser.h"

namespace pelio {
namespace {

// A HiDPI 2560 x 1600 virtual display at 59.94 Hz in two stripes, every
// number and flag different from its neighbour so a swapped field shows.
SessionConfig fullConfig() {
  return SessionConfig{
      .codec = "hevc",
      .width = 2560,
      .height = 1600,
      .stripes = {{.y = 0, .h = 816}, {.y = 816, .h = 784}},
      .bitrateMbps = 30,
      .session = "s/1",
      .build = "20261231T172940Z-3107b48",
      .showsCursor = true,
      .hz = 59.94,
      .pointsWidth = 1280,
      .pointsHeight = 800,
      .resizeMaxHz = 240,
      .scale = 2,
      .vendor = 4294967295u,
      .model = 7,
      .serial = 3,
      .virtualDisplayIsMain = false,
      .sharpen = "p6.0x8",
      .stillBuf = true,
      .chroma444 = false,
      .splitByContent = false,
      .dataRateLimits = true,
  };
}

std::string text(const plat::Bytes& b) { return std::string(b.begin(), b.end()); }

TEST(SessionConfigTest, BodyIsTheCompactSortedJsonOfTheTwentyKeys) {
  const std::string expected =
      R"({"bitrateControl":true,"bitrateMbps":30,"build":"20261231T172940Z-3107b48","chroma444":false,)"
      R"("codec":"hevc","dataRateLimits":true,"display":{"model":7,"serial":3,"vendor":4294967295},)"
      R"("height":1600,"hz":59.94,"points":[1280,800],"resize_max_hz":240,"scale":2,"session":"s\/1",)"
      R"("sharpen":"p6.0x8","showsCursor":true,"splitByContent":false,"stillBuf":true,)"
      R"("stripes":[{"h":816,"y":0},{"h":784,"y":816}],"virtualDisplayIsMain":false,"width":2560})";
  EXPECT_EQ(text(fullConfig().body()), expected);
  EXPECT_EQ(fullConfig().dict().size(), 20u);
}

TEST(SessionConfigTest, IntegersStayIntegersAndNumbersStayNumbers) {
  SessionConfig c = fullConfig();
  c.hz = 60;
  c.bitrateMbps = 12;
  const plat::Dict d = c.dict();
  for (const char* key : {"width", "height", "resize_max_hz"}) EXPECT_TRUE(d.at(key).isInt()) << key;
  // Integral rates and bitrates still go out as numbers of the floating kind.
  for (const char* key : {"bitrateMbps", "hz", "scale"}) EXPECT_TRUE(d.at(key).isDouble()) << key;
  for (const char* key : {"vendor", "model", "serial"}) EXPECT_TRUE(d.at("display").find(key)->isInt()) << key;
  for (const plat::Value& p : *d.at("points").asArray()) EXPECT_TRUE(p.isInt());
  EXPECT_EQ(d.at("bitrateControl"), plat::Value(true));
}

TEST(SessionConfigTest, EachFlagReachesItsOwnKey) {
  struct Case {
    bool SessionConfig::*field;
    const char* key;
  };
  const Case cases[] = {
      {&SessionConfig::showsCursor, "showsCursor"},
      {&SessionConfig::virtualDisplayIsMain, "virtualDisplayIsMain"},
      {&SessionConfig::stillBuf, "stillBuf"},
      {&SessionConfig::chroma444, "chroma444"},
      {&SessionConfig::splitByContent, "splitByContent"},
      {&SessionConfig::dataRateLimits, "dataRateLimits"},
  };
  for (const Case& c : cases) {
    SessionConfig config = fullConfig();
    for (const Case& other : cases) config.*(other.field) = false;
    config.*(c.field) = true;
    const plat::Dict d = config.dict();
    for (const Case& other : cases)
      EXPECT_EQ(d.at(other.key), plat::Value(other.key == c.key)) << "only " << c.key << " set; " << other.key;
  }
}

TEST(SessionConfigTest, OneFullHeightStripeWithoutAVirtualDisplay) {
  SessionConfig c = fullConfig();
  c.width = 1920;
  c.height = 1080;
  c.stripes = {{.y = 0, .h = 1080}};
  c.resizeMaxHz = 0;
  c.virtualDisplayIsMain = true;
  const std::string body = text(c.body());
  EXPECT_NE(body.find(R"("stripes":[{"h":1080,"y":0}])"), std::string::npos) << body;
  EXPECT_NE(body.find(R"("resize_max_hz":0,)"), std::string::npos) << body;
  EXPECT_NE(body.find(R"("virtualDisplayIsMain":true,)"), std::string::npos) << body;
}

// One number JSON cannot spell would otherwise turn the whole body into the
// dictionary's plain description.
TEST(SessionConfigTest, NonFiniteNumbersGoOutAsZeroAndTheBodyStaysJson) {
  SessionConfig c = fullConfig();
  c.bitrateMbps = std::numeric_limits<double>::infinity();
  c.scale = std::numeric_limits<double>::quiet_NaN();
  c.hz = -std::numeric_limits<double>::infinity();
  const std::string body = text(c.body());
  plat::json::ParseResult parsed = plat::json::parse(body);
  ASSERT_TRUE(parsed) << body << ": " << parsed.error;
  for (const char* key : {"bitrateMbps", "scale", "hz"})
    EXPECT_EQ(parsed.value->find(key)->asNumber(), 0.0) << key;
  EXPECT_EQ(*parsed.value->find("width")->asInt(), 2560);
}

}  // namespace
}  // namespace pelio
