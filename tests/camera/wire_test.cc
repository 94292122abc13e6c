/*
 * Pins the byte layout of the messages exchanged with the host, using buffers alone and no
 * sockets. A message is a four-byte big-endian length, a type byte and the body, and the length
 * counts the type byte as well as the body. JSON messages go through the same framing, while
 * FrameHeader is the fixed 16-byte block that FrameHeader::parse reads from the front of a body.
 */
#include "camera/wire.h"

#include <gtest/gtest.h>

#include <array>

#include "platform/json/json_parser.h"

namespace pelio::camera {
namespace {

TEST(Wire, MessageFramesLengthTypeAndBody) {
  struct Case {
    uint8_t type;
    plat::Bytes body;
    plat::Bytes framed;
  };
  const Case cases[] = {
      {Wire::snapshot, {}, {0, 0, 0, 1, 3}},
      {Wire::keyframeReq, {'a', 'b'}, {0, 0, 0, 3, 5, 'a', 'b'}},
      {Wire::frame, plat::Bytes(300, 7), {}},
  };
  // An empty framed means the bytes are not spelled out. The 300-byte body then rests on the other
  // checks: 305 bytes in total and a length field of 301, which needs two bytes and so exposes a
  // wrong byte order.
  for (const Case& c : cases) {
    plat::Bytes out = Wire::message(c.type, c.body);
    ASSERT_EQ(out.size(), c.body.size() + 5);
    if (!c.framed.empty()) {
      EXPECT_EQ(out, c.framed);
    }
    std::array<uint8_t, 5> head{};
    std::copy(out.begin(), out.begin() + 5, head.begin());
    EXPECT_EQ(Wire::lengthOf(head), c.body.size() + 1);
    EXPECT_EQ(out[4], c.type);
  }
}

TEST(Wire, LengthFieldLimits) {
  struct Case {
    uint32_t length;
    bool valid;
  };
  // Zero is invalid because the type byte is always counted; 1 is a message with no body. The
  // upper limit, 16,777,216, is itself allowed.
  const Case cases[] = {{0, false}, {1, true}, {17, true}, {16'777'216, true},
                        {16'777'217, false}, {0xFFFFFFFFu, false}};
  for (const Case& c : cases) EXPECT_EQ(Wire::validLength(c.length), c.valid) << c.length;
}

TEST(Wire, JsonBodiesAreCompactSortedWithEscapedSolidus) {
  plat::Dict request;
  request["reason"] = plat::Value("waiting for SPS/PPS and a keyframe");
  plat::Bytes out = Wire::json(Wire::keyframeReq, request);
  std::string body(out.begin() + 5, out.end());
  EXPECT_EQ(body, R"({"reason":"waiting for SPS\/PPS and a keyframe"})");
  // The escaped solidus changes only the bytes: parsing gives back the plain text.
  auto parsed = plat::json::parse(body);
  ASSERT_TRUE(parsed);
  EXPECT_EQ(*parsed.value->find("reason")->asString(), "waiting for SPS/PPS and a keyframe");

  // Keys are set out of order here to show that the output is sorted.
  plat::Dict state;
  state["width"] = plat::Value(1280);
  state["clients"] = plat::Value(plat::Array{});
  state["streaming"] = plat::Value(false);
  out = Wire::json(Wire::state, state);
  EXPECT_EQ(std::string(out.begin() + 5, out.end()), R"({"clients":[],"streaming":false,"width":1280})");
}

TEST(Wire, JsonThatCannotBeWrittenBecomesEmptyObject) {
  plat::Dict bad;
  // Raw bytes have no JSON form. The message is still framed, with length 3 for the type and the
  // two braces.
  bad["x"] = plat::Value(plat::Bytes{1, 2});
  plat::Bytes out = Wire::json(Wire::stats, bad);
  EXPECT_EQ(out, (plat::Bytes{0, 0, 0, 3, Wire::stats, '{', '}'}));
}

TEST(FrameHeader, ParsesFieldsBigEndian) {
  // 0x0500 is 1280 and 0x02D0 is 720. The bytes 0xAA and 0xBB belong to no checked field, the next
  // eight hold the capture time, and the final 0x99 lies past the header.
  plat::Bytes body = {Wire::codecH264, 0xFF, 0x05, 0x00, 0x02, 0xD0, 0xAA, 0xBB,
                      0x00, 0x00, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x99};
  auto h = FrameHeader::parse(body);
  ASSERT_TRUE(h);
  EXPECT_EQ(h->codec, Wire::codecH264);
  EXPECT_TRUE(h->keyframe);  // only bit 0 counts
  EXPECT_EQ(h->width, 1280);
  EXPECT_EQ(h->height, 720);
  EXPECT_EQ(h->captureMicros, 0x0000010203040506u);

  // Every flag bit but bit 0 stays set, so the keyframe flag must now read false.
  body[1] = 0xFE;
  EXPECT_FALSE(FrameHeader::parse(body)->keyframe);
}

TEST(FrameHeader, ShortBodiesHaveNoHeader) {
  for (size_t n : {0, 1, 15}) EXPECT_FALSE(FrameHeader::parse(plat::Bytes(n, 1))) << n;
  EXPECT_TRUE(FrameHeader::parse(plat::Bytes(16, 1)));
}

TEST(FrameHeader, EncodeRoundTrips) {
  FrameHeader h{Wire::codecMJPEG, true, 1920, 1080, 123456789012345ull};
  plat::Bytes bytes = h.encode();
  ASSERT_EQ(bytes.size(), Wire::frameHeader);
  // 1920 is 0x0780, high byte first.
  EXPECT_EQ(bytes[2], 0x07);
  EXPECT_EQ(bytes[3], 0x80);
  auto back = FrameHeader::parse(bytes);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->width, 1920);
  EXPECT_EQ(back->height, 1080);
  EXPECT_EQ(back->captureMicros, h.captureMicros);
  EXPECT_TRUE(back->keyframe);
}

}  // namespace
}  // namespace pelio::camera
