// The sender's framing reader: messages cut out of a stream however it is
// split, lengths above the agent's own 65,535 accepted, and the lengths that
// must end the link refused without allocating.

#include "peers/sender/frame_reader.h"

#include <gtest/gtest.h>

#include "tests/peers/sender/stripe_stream.h"

namespace pelio::peers {
namespace {

using test::framed;

// Joins the parts in order into one stream, without separators.
plat::Bytes concat(std::initializer_list<plat::Bytes> parts) {
  plat::Bytes out;
  for (const plat::Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

TEST(FrameReader, CutsMessagesHoweverTheStreamIsSplit) {
  plat::Bytes big(70'000, 0x5A);  // above the 65,535 the agent accepts from the sender
  plat::Bytes stream = concat({framed(4, {}), framed(2, plat::Bytes(9, 7)), framed(1, big)});
  // Chunks of 1 and 3 bytes split even the 4-byte length field. The last size delivers the whole
  // stream in one feed, so next() must hand out three messages from it.
  for (size_t chunk : {size_t(1), size_t(3), size_t(4096), stream.size()}) {
    FrameReader reader;
    for (size_t at = 0; at < stream.size(); at += chunk) {
      reader.feed(stream.data() + at, std::min(chunk, stream.size() - at), at);
    }
    std::vector<LinkMessage> got;
    while (auto m = reader.next()) got.push_back(std::move(*m));
    ASSERT_EQ(got.size(), 3u) << "chunk " << chunk;
    EXPECT_EQ(got[0].type, 4);
    EXPECT_TRUE(got[0].body.empty());
    EXPECT_EQ(got[1].body, plat::Bytes(9, 7));
    EXPECT_EQ(got[2].body, big);
    EXPECT_FALSE(reader.failed());
    // Nothing may be left over once the last message is cut out.
    EXPECT_EQ(reader.partialBytes(), 0u);
  }
}

TEST(FrameReader, ArrivalIsTheFeedThatCompletedTheMessage) {
  // The message is 105 bytes long: 4 of length, 1 of type and 100 of body. The first feed brings
  // 50 of them, so the time that counts is 222, not 111.
  plat::Bytes m = framed(1, plat::Bytes(100, 1));
  FrameReader reader;
  reader.feed(m.data(), 50, 111);
  EXPECT_FALSE(reader.next());
  EXPECT_EQ(reader.partialBytes(), 50u);
  reader.feed(m.data() + 50, m.size() - 50, 222);
  auto got = reader.next();
  ASSERT_TRUE(got);
  EXPECT_EQ(got->arrivalNs, 222u);
}

TEST(FrameReader, RefusesLengthsThatEndTheLink) {
  struct Case {
    uint32_t length;
    // The length counts the type byte, so 0 can't describe a message. The limit itself is still
    // accepted, one more is not.
    bool refused;
  } cases[] = {{0, true}, {kMaxIncomingLength + 1, true}, {0xFFFFFFFF, true}, {kMaxIncomingLength, false}};
  for (const Case& c : cases) {
    FrameReader reader;
    // Only length and type are fed, so the refusal must come from the length alone. For the
    // accepted length next() is empty as well, because the body is still to come.
    plat::Bytes head = test::le(c.length, 4);
    head.push_back(1);
    reader.feed(head.data(), head.size(), 0);
    EXPECT_EQ(reader.failed(), c.refused) << c.length;
    if (c.refused) {
      EXPECT_EQ(reader.badLength(), c.length);
    }
    EXPECT_FALSE(reader.next());
  }
}

}  // namespace
}  // namespace pelio::peers
