// The sender peer end to end, in-process: a hand-written agent side sends
// real x264/x265 stripes, broken ones and well-framed messages of every
// type, reads the peer's requests byte for byte, and breaks the link in the
// ways the agent must survive; the peer's summary says what it saw.

#include "peers/sender/sender_peer.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <functional>
#include <thread>

#include "peers/sender/annex_b.h"
#include "platform/core/file_io.h"
#include "platform/json/json_writer.h"
#include "platform/media/image.h"
#include "platform/media/format_description.h"
#include "platform/media/png.h"
#include "tests/peers/sender/fake_agent.h"
#include "tests/peers/sender/stripe_stream.h"
#include "tests/support/test_env.h"

namespace pelio::peers {
namespace {

using namespace std::chrono_literals;
using test::FakeAgent;
using test::framed;
using test::le;
using test::PeerRun;
using test::Rows;
using test::StripeMessage;

namespace media = plat::media;

// 800 x 160 holds the scale-1 code (its last cell is at x = 772); the code
// row 52 lies in the top stripe.
constexpr int kWidth = 800;
// Must equal the sum of the rows in kRows, 96 + 64. Each entry there is a first row and a row
// count, so the stripes cover rows 0 to 95 and 96 to 159.
constexpr int kHeight = 160;
const std::vector<Rows> kRows = {{0, 96}, {96, 64}};
constexpr int kFrames = 8;

// The peer's own time limit only ends runs that a failed test left open.
constexpr double kRunLimitS = 30;

// Builds message bodies and whole expected byte streams from their parts, in the order given.
plat::Bytes concat(const std::vector<plat::Bytes>& parts) {
  plat::Bytes out;
  for (const plat::Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// Gives each test a peer on a socket in the private test directory. The path is the same for each
// run, so runs within a test must follow one another, not overlap.
class SenderPeerTest : public ::testing::Test {
 protected:
  SenderOptions options() const {
    SenderOptions o;
    o.socketPath = (pelio::test::privateRoot() / "sender.sock").string();
    o.seconds = kRunLimitS;
    return o;
  }

  // Runs the peer with these options against `agentSide`, which plays the
  // agent until it returns; then the agent's end closes.
  Summary runWith(const SenderOptions& o, const std::function<void(FakeAgent&)>& agentSide) {
    // The peer must be listening before the agent connects; PeerRun's constructor sees to that,
    // since the socket exists before its thread starts. The inner scope then destroys the agent
    // ahead of finish(). With the agent's end still open, finish() could wait for the full 30
    // seconds of kRunLimitS.
    PeerRun run(o);
    EXPECT_TRUE(run.listening());
    {
      FakeAgent agent(o.socketPath);
      EXPECT_TRUE(agent.connected());
      if (agent.connected()) agentSide(agent);
    }
    return run.finish();
  }

  // A failed ASSERT leaves only this function, not the lambda that called it, so the caller goes
  // on with its next step.
  static void sendAll(FakeAgent& agent, const std::vector<StripeMessage>& msgs) {
    for (const StripeMessage& m : msgs) ASSERT_TRUE(agent.send(test::stripeBytes(m)));
  }
};

// One parameter set. The codec constant selects the encoder, while hevc drives the message
// headers, the configuration text and the expected counts, so the two must agree.
struct CodecCase {
  const char* name;
  uint32_t codec;
  bool hevc;
  bool withConfig;
};

// GoogleTest finds this by its argument type and prints the name in place of the struct's raw
// bytes.
void PrintTo(const CodecCase& c, std::ostream* os) { *os << c.name; }

class DecodesRealStripes : public SenderPeerTest, public ::testing::WithParamInterface<CodecCase> {};

// Counts keys and bytes from the encoder's output first, then checks that the peer arrives at the
// same numbers from the link alone.
TEST_P(DecodesRealStripes, EveryFrameCompleteWithItsCode) {
  const CodecCase& c = GetParam();
  // The list names frames encoded as key frames in addition to the first. With frames 0 and 5 and
  // two stripes that makes at least 4 keys, the lower bound checked below.
  auto stream = test::encodeStream(c.codec, kWidth, kRows, kFrames, {5});
  ASSERT_EQ(stream.size(), size_t(kFrames));
  int64_t keys = 0, bytes = 0;
  std::vector<int64_t> keysByStripe(2, 0);
  for (auto& frame : stream) {
    for (auto& e : frame) {
      keys += e.key;
      keysByStripe[e.stripe] += e.key;
      bytes += int64_t(e.annexB.size());
    }
  }
  Summary s = runWith(options(), [&](FakeAgent& agent) {
    if (c.withConfig) {
      ASSERT_TRUE(agent.send(test::configBytes(test::configJSON(c.hevc ? "hevc" : "h264", kWidth, kHeight, kRows))));
    }
    ASSERT_TRUE(agent.send(test::phaseBytes(1)));
    sendAll(agent, test::agentMessages(stream, c.hevc));
    // Type 4 announces the end but doesn't close the link. The run ends when runWith drops the
    // agent, hence closedBy is "peer".
    ASSERT_TRUE(agent.send(framed(4, {})));
  });
  EXPECT_TRUE(s.accepted);
  EXPECT_EQ(s.closedBy, "peer");
  EXPECT_EQ(s.assembled.frames, kFrames);
  EXPECT_EQ(s.assembled.incompleteFrames, 0);
  // Stripes are counted one by one, 2 x 8 = 16, while a frame counts once, when both of its
  // stripes are there.
  EXPECT_EQ(s.stripes, 2 * kFrames);
  // Only the Annex B payload counts here, without framing and stripe headers.
  EXPECT_EQ(s.bytes, bytes);
  EXPECT_EQ(s.assembled.decodeErrors, 0) << s.toJSON();
  EXPECT_EQ(s.headerErrors, 0) << s.toJSON();
  EXPECT_EQ(s.assembled.codes, kFrames);
  // The code drawn into each picture is its frame number, so the last of 8 frames shows 7.
  EXPECT_EQ(s.assembled.lastCode, uint32_t(kFrames - 1));
  EXPECT_EQ(s.assembled.codeMismatches, 0);
  EXPECT_GE(keys, 4);
  EXPECT_EQ(s.keyFrames, keys);
  EXPECT_EQ(s.keyFramesByStripe, keysByStripe);
  EXPECT_EQ(s.hevc, c.hevc ? 2 * kFrames : 0);
  EXPECT_EQ(s.configs, c.withConfig ? 1 : 0);
  EXPECT_EQ(s.phases, 1);
  EXPECT_EQ(s.lastPhase, 1);
  EXPECT_EQ(s.ends, 1);
  // How the bytes fall into seconds depends on the machine's speed, so only their sum can be
  // compared.
  int64_t bySecond = 0;
  for (int64_t b : s.bytesBySecond) bySecond += b;
  EXPECT_EQ(bySecond, bytes);
  // Capture times were stamped 5 ms before the headers were written.
  auto p50 = percentile(s.assembled.latenciesMs, 50);
  // The percentile has no value without samples. Only a lower bound is checked, as whatever
  // happens after the stamp adds to the 5 ms.
  ASSERT_TRUE(p50);
  EXPECT_GE(*p50, 5.0);
  EXPECT_EQ(s.exitStatus(), 0);
}

// The third case leaves out the configuration: stripes must decode and frames must complete from
// the headers and parameter sets alone. The last argument turns the case's name into the suffix of
// the test's name.
INSTANTIATE_TEST_SUITE_P(Codecs, DecodesRealStripes,
                         ::testing::Values(CodecCase{"H264", media::kCodecH264, false, true},
                                           CodecCase{"HEVC", media::kCodecHEVC, true, true},
                                           CodecCase{"H264WithoutConfiguration", media::kCodecH264, false, false}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(SenderPeerTest, ANewConfigurationStartsTheNumberingAgain) {
  // Every resize gives the agent new encoders and a new pipeline: frame and
  // sequence numbers start from 0 again behind the new configuration.
  auto stream = test::encodeStream(media::kCodecH264, kWidth, kRows, 4);
  // Both passes send the same messages, so each number arrives twice. Without the reset, the
  // second pass would begin with a frame 0 behind frame 3 and show up as header errors.
  auto msgs = test::agentMessages(stream, false);
  Summary s = runWith(options(), [&](FakeAgent& agent) {
    for (int pass = 0; pass < 2; ++pass) {
      ASSERT_TRUE(agent.send(test::configBytes(test::configJSON("h264", kWidth, kHeight, kRows))));
      sendAll(agent, msgs);
    }
  });
  EXPECT_EQ(s.configs, 2);
  EXPECT_EQ(s.headerErrors, 0) << s.toJSON();
  EXPECT_EQ(s.assembled.decodeErrors, 0) << s.toJSON();
  // Two passes of 4 frames; the second set is counted on top of the first, not in its place.
  EXPECT_EQ(s.assembled.frames, 8);
  EXPECT_EQ(s.assembled.codes, 8);
}

// Layout of a cursor message: scale in 2 bytes, hot spot x and y in 4 bytes each, then the PNG.
// The -3 travels as 0xFFFFFFFD and must come back as a signed number.
plat::Bytes cursorBody(const plat::Bytes& png) {
  return concat({le(2, 2), le(15, 4), le(uint32_t(-3), 4), png});
}

// Sends each message in a run of its own, so a counter of 1 can only come from that message. A
// message of bad form still counts under its type and also raises badMessages, which makes the
// exit status 1. An unknown type is counted but doesn't fail the run.
TEST_F(SenderPeerTest, TheAgentsOtherMessagesAreCountedAndTheirFormChecked) {
  auto image = media::Image::make(media::ImageLayout::rgbaStraight, 4, 6, plat::Bytes(4 * 6 * 4, 200));
  plat::Bytes png = *media::pngEncode(*image, media::PngChannels::rgba);
  // `counter` is a key of the summary's JSON form. Sizes in the names include the type byte: the
  // "phase of 9 bytes" has a body of 8.
  struct Case {
    const char* name;
    plat::Bytes message;
    const char* counter;
    bool bad;
  } cases[] = {
      {"phase", test::phaseBytes(3), "phases", false},
      {"phase of 9 bytes", framed(2, plat::Bytes(8, 0)), "phases", true},
      {"cursor", framed(5, cursorBody(png)), "cursors", false},
      {"cursor without an image", framed(5, cursorBody(plat::Bytes{1, 2, 3})), "cursors", true},
      {"still motion", framed(6, le(9, 4)), "stillMotions", false},
      {"still motion of 4 bytes", framed(6, le(9, 3)), "stillMotions", true},
      {"still frame of 6 bytes", framed(7, le(9, 5)), "stillFrames", true},
      {"end", framed(4, {}), "ends", false},
      {"end with a body", framed(4, plat::Bytes{0}), "ends", true},
      {"configuration that is not JSON", test::configBytes("{\"width\":"), "configs", true},
      {"configuration with a bad stripe", test::configBytes(R"({"stripes":[{"y":0,"h":0}]})"), "configs", true},
      {"unknown type", framed(0x90, plat::Bytes{1, 2}), "unknownTypes", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Summary s = runWith(options(), [&](FakeAgent& agent) { ASSERT_TRUE(agent.send(c.message)); });
    plat::Value v = s.toValue();
    EXPECT_EQ(v.find(c.counter)->asInt(), 1) << s.toJSON();
    EXPECT_EQ(s.badMessages, c.bad ? 1 : 0) << s.toJSON();
    EXPECT_EQ(s.exitStatus(), c.bad ? 1 : 0);
  }
  // A second look at well-formed messages, this time at the values the peer took from them and not
  // at the counters.
  Summary s = runWith(options(), [&](FakeAgent& agent) {
    ASSERT_TRUE(agent.send(test::phaseBytes(3)));
    ASSERT_TRUE(agent.send(framed(5, cursorBody(png))));
  });
  EXPECT_EQ(s.lastPhase, 3);
  EXPECT_EQ(plat::json::write(s.lastCursor).value_or(""),
            R"({"height":6,"hotX":15,"hotY":-3,"pngBytes":)" + std::to_string(png.size()) + R"(,"scale":2,"width":4})");
}

// The key frame's units without its parameter sets, or with them moved behind the slices.
plat::Bytes reordered(const plat::Bytes& annexB, bool keepSets) {
  // Works on a fresh buffer, so a caller can assign the result to the very stripe it passed in.
  plat::Bytes out, sets;
  auto units = splitAnnexB(annexB);
  for (NalUnit u : *units) {
    plat::Bytes& to = isParameterSet(u, false) ? sets : out;
    // Each unit gets a 4-byte start code, whatever it had before. The result therefore begins the
    // way splitAnnexB demands, and the only thing wrong with it is the missing or late parameter
    // sets.
    for (uint8_t b : {0, 0, 0, 1}) to.push_back(b);
    to.insert(to.end(), u.begin(), u.end());
  }
  // Without keepSets the parameter sets are dropped; with it they follow the slices, too late for
  // the decoder to use them.
  if (keepSets) out.insert(out.end(), sets.begin(), sets.end());
  return out;
}

// Each case damages a copy of the same good stream. The headers stay valid, so the failure has to
// come from the payload or from its size.
TEST_F(SenderPeerTest, StripesThatDoNotDecodeFailTheRun) {
  auto stream = test::encodeStream(media::kCodecH264, kWidth, kRows, kFrames);
  using Edit = std::function<void(std::vector<StripeMessage>&, std::string&)>;
  // `edit` may change the messages, the configuration, or both. Messages are ordered by frame and
  // then by stripe, so index 7 is the second stripe of frame 3, and erasing the first two removes
  // frame 0. After that none of the 2 x 7 = 14 stripes left has a key frame before it.
  struct Case {
    const char* name;
    Edit edit;
    const char* fault;  // nullptr: the decoder's own verdict, whichever
    int64_t atLeast;
  } cases[] = {
      {"garbage slice",
       [](auto& m, auto&) {
         // 0x41 has H.264 type 1, an ordinary slice, so the unit passes for real until it is
         // decoded. Neighbouring bytes of the filler always differ by 37, so no run of zeros can
         // form another start code in it.
         plat::Bytes junk = {0, 0, 0, 1, 0x41};
         for (int i = 0; i < 600; ++i) junk.push_back(uint8_t(i * 37 + 11));
         m[7].annexB = junk;
       },
       nullptr, 1},
      {"stream begins without a key frame", [](auto& m, auto&) { m.erase(m.begin(), m.begin() + 2); },
       "beforeKeyFrame", 2 * (kFrames - 1)},
      {"key frame without parameter sets", [](auto& m, auto&) { m[0].annexB = reordered(m[0].annexB, false); },
       "noParameterSets", 1},
      {"parameter sets behind the slice", [](auto& m, auto&) { m[0].annexB = reordered(m[0].annexB, true); },
       "parameterSetsNotFirst", 1},
      {"no start code", [](auto& m, auto&) { m[2].annexB.erase(m[2].annexB.begin(), m[2].annexB.begin() + 4); },
       "noStartCode", 1},
      {"pictures of another size than configured",
       [](auto&, auto& config) { config = test::configJSON("h264", 640, kHeight, kRows); }, "wrongSize",
       2 * kFrames},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto msgs = test::agentMessages(stream, false);
    std::string config = test::configJSON("h264", kWidth, kHeight, kRows);
    c.edit(msgs, config);
    // With frame 0 gone, each stripe's sequence would begin at 1. Lowering the numbers by one
    // makes it begin at 0, so that no sequence fault mixes with the decode fault under test.
    if (std::string(c.name) == "stream begins without a key frame") {
      for (auto& m : msgs) --m.header.seq;  // the agent's numbering, just without frame 0
    }
    Summary s = runWith(options(), [&](FakeAgent& agent) {
      ASSERT_TRUE(agent.send(test::configBytes(config)));
      sendAll(agent, msgs);
    });
    EXPECT_EQ(s.headerErrors, 0) << s.toJSON();
    // A lower bound, because one damaged stripe can make the following ones fail too, up to the
    // next key frame.
    EXPECT_GE(s.assembled.decodeErrors, c.atLeast) << s.toJSON();
    if (c.fault) {
      EXPECT_GE(s.assembled.decodeFaults[c.fault], c.atLeast) << s.toJSON();
    }
    // A frame with an undecoded stripe isn't counted as a frame but as incomplete.
    EXPECT_LT(s.assembled.frames, kFrames);
    EXPECT_GE(s.assembled.incompleteFrames, 1);
    EXPECT_EQ(s.exitStatus(), 1);
  }
}

// The counterpart of the test above: the payloads are good and a header is wrong. The peer must
// note exactly one fault per case, still decode all 8 frames, and yet fail the run.
TEST_F(SenderPeerTest, HeaderFaultsOfRealStripesFailTheRun) {
  auto stream = test::encodeStream(media::kCodecH264, kWidth, kRows, kFrames);
  using Edit = std::function<void(std::vector<StripeMessage>&)>;
  // In the "seq" case the numbers of stripe 0 are raised by one from frame 3 (index 6) on. That is
  // a single gap and must count once: after it, the check goes on from the number it saw.
  struct Case {
    const char* fault;
    Edit edit;
  } cases[] = {
      {"reserved", [](auto& m) { m[2].header.reserved = 0x0100; }},
      {"seq", [](auto& m) { for (size_t i = 6; i < m.size(); i += 2) ++m[i].header.seq; }},
      {"stripeIndex",
       [](auto& m) {
         StripeMessage extra = m[1];  // a third stripe in a two-stripe configuration
         // The configuration has stripes 0 and 1, so 2 is the first index out of range. The extra
         // message stands behind frame 0's two stripes and must not disturb that frame.
         extra.header.stripe = 2;
         m.insert(m.begin() + 2, extra);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.fault);
    auto msgs = test::agentMessages(stream, false);
    c.edit(msgs);
    Summary s = runWith(options(), [&](FakeAgent& agent) {
      ASSERT_TRUE(agent.send(test::configBytes(test::configJSON("h264", kWidth, kHeight, kRows))));
      sendAll(agent, msgs);
    });
    EXPECT_EQ(s.headerErrors, 1) << s.toJSON();
    EXPECT_EQ(s.headerFaults[c.fault], 1) << s.toJSON();
    EXPECT_EQ(s.assembled.frames, kFrames);
    EXPECT_EQ(s.exitStatus(), 1);
  }
}

// A shared-memory still buffer made the way the agent makes it.
class StillBuffer {
 public:
  // O_EXCL makes creation fail if the name already exists, so a run never picks up another's
  // buffer. The mapping stays valid after the descriptor is closed.
  StillBuffer(std::string name, size_t bytes) : name_(std::move(name)) {
    int fd = ::shm_open(name_.c_str(), O_CREAT | O_EXCL | O_RDWR, 0600);
    EXPECT_GE(fd, 0);
    EXPECT_EQ(::ftruncate(fd, off_t(bytes)), 0);
    void* p = ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    ::close(fd);
    EXPECT_NE(p, MAP_FAILED);
    base_ = static_cast<uint8_t*>(p);
    length_ = bytes;
  }
  // The name of a shared-memory object outlives the process, so it is unlinked here and not just
  // unmapped. The object must therefore live until the peer has read the still.
  ~StillBuffer() {
    ::munmap(base_, length_);
    ::shm_unlink(name_.c_str());
  }
  uint8_t* base() { return base_; }
  const std::string& name() const { return name_; }

 private:
  std::string name_;
  uint8_t* base_ = nullptr;
  size_t length_ = 0;
};

// Folds in one byte at a time, XOR before multiplication, modulo 2^64. The peer's lastStillDigest
// is compared with this result, so the constants and the order here have to match those of the
// peer.
uint64_t fnv1a(const uint8_t* p, size_t n) {
  uint64_t h = 1469598103934665603ull;
  for (size_t i = 0; i < n; ++i) h = (h ^ p[i]) * 1099511628211ull;
  return h;
}

// Follows the requests through a whole exchange: the cues make the peer send them, the agent's
// messages answer them, and the summary records which were answered.
TEST_F(SenderPeerTest, RequestsOnCueAndStillAnswersByteForByte) {
  // Frame 0 is sent before the cues and frame 1 after them. Frame 1 has to be a key frame in both
  // stripes, or the key and refresh requests would stay unanswered.
  auto stream = test::encodeStream(media::kCodecH264, kWidth, kRows, 2, {1});
  auto msgs = test::agentMessages(stream, false);
  // Different tokens per stripe show that each acknowledgement carries its own stripe's token: 7
  // for stripe 0 and 9 for stripe 1.
  msgs[0].header.token = 7;
  msgs[1].header.token = 9;
  StillBuffer still("/pelio-sender-test-" + std::to_string(::getpid()), size_t(kWidth) * kHeight * 4);
  // Fills the whole picture, 800 x 160 x 4 = 512,000 bytes, with a pattern that changes from byte
  // to byte, so a short or shifted read would change the digest.
  for (size_t i = 0; i < size_t(kWidth) * kHeight * 4; ++i) still.base()[i] = uint8_t(i * 7);
  uint64_t digest = fnv1a(still.base(), size_t(kWidth) * kHeight * 4);

  SenderOptions o = options();
  o.stillBuffer = still.name();
  // The agent side writes its opening messages at once; the cues come a
  // second later, which leaves a loaded machine ample time to read them.
  for (const char* cue : {"key:1@1", "refresh@1", "bitrate=5000000@1", "ack@1", "still-arm@1", "still-pull@1",
                          "resize=1280,800,2,59.94@1"}) {
    o.cues.push_back(*parseCue(cue, nullptr));
  }
  std::string resizeJSON = R"({"height":800,"hz":59.94,"scale":2,"width":1280})";
  // The requests in the order of the cues, which share one due time. "refresh" and "ack" name no
  // stripe and give one message per stripe. Both still requests carry 42, the revision the agent
  // announced in its still motion message.
  plat::Bytes expected = concat({
      framed(0x83, plat::Bytes{1}),
      framed(0x82, plat::Bytes{0}),
      framed(0x82, plat::Bytes{1}),
      framed(0x84, le(5'000'000, 8)),
      framed(0x81, concat({{0}, le(7, 8)})),
      framed(0x81, concat({{1}, le(9, 8)})),
      framed(0x87, le(42, 4)),
      framed(0x85, le(42, 4)),
      framed(0x88, plat::Bytes(resizeJSON.begin(), resizeJSON.end())),
  });

  Summary s = runWith(o, [&](FakeAgent& agent) {
    ASSERT_TRUE(agent.send(test::configBytes(test::configJSON("h264", kWidth, kHeight, kRows))));
    ASSERT_TRUE(agent.send(test::stripeBytes(msgs[0])));
    ASSERT_TRUE(agent.send(test::stripeBytes(msgs[1])));
    ASSERT_TRUE(agent.send(framed(6, le(42, 4))));
    // The requests must be read before the next frames go out: a key frame that arrives ahead of
    // the request doesn't answer it.
    EXPECT_EQ(agent.read(expected.size(), 10s), expected);

    // The key frames that follow answer the key and refresh requests.
    ASSERT_TRUE(agent.send(test::stripeBytes(msgs[2])));
    ASSERT_TRUE(agent.send(test::stripeBytes(msgs[3])));

    // A copied still is read and released; one not copied is released too;
    // revision 0 was never exported and gets no answer.
    ASSERT_TRUE(agent.send(framed(7, concat({le(43, 4), {1, 1}}))));
    // The answer has 10 bytes: 4 of length, 1 of type, 4 of revision, and a last byte that is 1
    // here and 0 for the still that wasn't copied.
    EXPECT_EQ(agent.read(10, 10s), framed(0x86, concat({le(43, 4), {1}})));
    ASSERT_TRUE(agent.send(framed(7, concat({le(44, 4), {0, 0}}))));
    EXPECT_EQ(agent.read(10, 10s), framed(0x86, concat({le(44, 4), {0}})));
    ASSERT_TRUE(agent.send(framed(7, concat({le(0, 4), {0, 0}}))));
    // Closes only the writing direction. The peer sees the end of the stream, while the agent can
    // still receive what the peer may have sent; an empty `extra` then proves that revision 0 got
    // no answer.
    agent.shutdownWrite();
    plat::Bytes extra;
    EXPECT_TRUE(agent.endsWithin(10s, &extra));
    EXPECT_TRUE(extra.empty()) << extra.size() << " bytes after the last answer";
  });

  EXPECT_EQ(s.closedBy, "peer");
  // All three still frames are counted below, but only revision 43 was copied, so one still is
  // read.
  EXPECT_EQ(s.stillsRead, 1);
  EXPECT_EQ(s.stillReadErrors, 0);
  EXPECT_EQ(s.lastStillDigest, digest);
  EXPECT_EQ(s.stillMotions, 1);
  EXPECT_EQ(s.stillFrames, 3);
  EXPECT_EQ(s.acksSent, 2);
  // Only requests that expect an answer have an answerKey, so bitrate and ack don't appear in the
  // map. A refresh for all stripes leaves one record per stripe.
  std::map<std::string, bool> answered;
  for (const RequestRecord& r : s.requests) {
    if (!r.answerKey.empty()) {
      answered[r.what + "/" + (r.stripe ? std::to_string(*r.stripe) : "-") + "/" + r.answerKey] = r.answered;
    }
  }
  EXPECT_EQ(answered, (std::map<std::string, bool>{
                          {"key:1/1/keyAfterRequest", true},
                          {"refresh/0/refreshAfterRequest", true},
                          {"refresh/1/refreshAfterRequest", true},
                          {"still-arm/-/stillFrameAfterRequest", true},
                          {"still-pull/-/stillFrameAfterRequest", true},
                          {"resize=1280,800,2,59.94/-/configAfterRequest", false},
                      }));
  // No configuration followed the resize, so that request stays unanswered. This is reported but
  // doesn't fail the run.
  EXPECT_EQ(s.exitStatus(), 0) << s.toJSON();
}

// No cue is involved: with ackAll the stripe's arrival is what triggers the acknowledgement, so
// the answers come in the order of the messages.
TEST_F(SenderPeerTest, AckAllAcknowledgesEveryTokenAsItArrives) {
  auto stream = test::encodeStream(media::kCodecH264, kWidth, kRows, 2);
  auto msgs = test::agentMessages(stream, false);
  msgs[0].header.token = 5;
  msgs[1].header.token = -1;  // no token: nothing to acknowledge
  msgs[2].header.token = 6;
  msgs[3].header.token = 8;
  SenderOptions o = options();
  o.ackAll = true;
  plat::Bytes expected = concat({framed(0x81, concat({{0}, le(5, 8)})), framed(0x81, concat({{0}, le(6, 8)})),
                                 framed(0x81, concat({{1}, le(8, 8)}))});
  Summary s = runWith(o, [&](FakeAgent& agent) {
    sendAll(agent, msgs);
    // Reading here, before the lambda returns, keeps the agent's end open until the three
    // acknowledgements have arrived.
    EXPECT_EQ(agent.read(expected.size(), 10s), expected);
  });
  EXPECT_EQ(s.acksSent, 3);
}

TEST_F(SenderPeerTest, MalformedLengthsAreSentAlone) {
  // Read as little-endian, the first length is 0x00010000 = 65,536, one above the 65,535 the agent
  // accepts. The second is zero, too short even for the type byte.
  struct Case {
    const char* cue;
    plat::Bytes head;
  } cases[] = {{"malformed@0", {0x00, 0x00, 0x01, 0x00}}, {"malformed-zero@0", {0, 0, 0, 0}}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.cue);
    SenderOptions o = options();
    o.cues.push_back(*parseCue(c.cue, nullptr));
    Summary s = runWith(o, [&](FakeAgent& agent) {
      EXPECT_EQ(agent.read(4, 10s), c.head);
      // The agent's reader ends at such a length and the link closes.
      plat::Bytes extra;
      agent.shutdownWrite();
      EXPECT_TRUE(agent.endsWithin(10s, &extra));
      // No type or body may follow the 4 bytes, and no other request either.
      EXPECT_TRUE(extra.empty());
    });
    EXPECT_EQ(s.closedBy, "malformed");
  }
}

// Here the peer ends the link while the agent still holds its end open, so endsWithin() must see
// the end without the agent closing first.
TEST_F(SenderPeerTest, CloseMidRunEndsTheStream) {
  auto stream = test::encodeStream(media::kCodecH264, kWidth, kRows, 2);
  SenderOptions o = options();
  // A second leaves time to read the four stripes sent at once.
  o.cues.push_back(*parseCue("close@1", nullptr));
  Summary s = runWith(o, [&](FakeAgent& agent) {
    sendAll(agent, test::agentMessages(stream, false));
    EXPECT_TRUE(agent.endsWithin(10s, nullptr));
  });
  EXPECT_EQ(s.closedBy, "close");
  EXPECT_EQ(s.stripes, 4);
}

// Once the peer stops reading, the kernel's buffers take some more messages and then the agent's
// write blocks. The send timeout turns that into a failed send(), which ends the loop.
TEST_F(SenderPeerTest, StopReadingStallsTheAgentsWrites) {
  SenderOptions o = options();
  o.cues.push_back(*parseCue("stop-reading@0", nullptr));
  Summary s = runWith(o, [&](FakeAgent& agent) {
    // The agent's link gives a write 250 ms; one that times out ends it.
    timeval limit{0, 250'000};
    ::setsockopt(agent.fd(), SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
    plat::Bytes filler = framed(0x7F, plat::Bytes(65'536, 0));
    bool stalled = false;
    for (int i = 0; i < 4096 && !stalled; ++i) stalled = !agent.send(filler);
    EXPECT_TRUE(stalled) << "64 MiB went into a sender that does not read";
    ::shutdown(agent.fd(), SHUT_RDWR);
  });
  // The reason stays "stop-reading" although it is the agent that finally shuts the link down.
  EXPECT_EQ(s.closedBy, "stop-reading");
}

TEST_F(SenderPeerTest, WritesThePictureOfTheChosenFrame) {
  // Frame 4 is in the middle of the stream, so the picture depends on decoding the frames before
  // it, and neither the first nor the last picture would pass.
  auto stream = test::encodeStream(media::kCodecH264, kWidth, kRows, kFrames);
  SenderOptions o = options();
  o.pngFrame = 4;
  o.pngFile = pelio::test::makeTempDir("png") / "frame4.png";
  Summary s = runWith(o, [&](FakeAgent& agent) {
    ASSERT_TRUE(agent.send(test::configBytes(test::configJSON("h264", kWidth, kHeight, kRows))));
    sendAll(agent, test::agentMessages(stream, false));
  });
  ASSERT_TRUE(s.assembled.pngWritten) << s.assembled.pngError;
  // The limit of 10 << 20 is 10 MiB, far above the 512,000 bytes of the raw picture.
  auto text = plat::readSmallFile(o.pngFile, 10 << 20);
  ASSERT_TRUE(text);
  auto image = media::pngDecode(reinterpret_cast<const uint8_t*>(text->data()), text->size());
  ASSERT_TRUE(image);
  ASSERT_EQ(image->width(), size_t(kWidth));
  ASSERT_EQ(image->height(), size_t(kHeight));
  // Gives the first byte of a pixel. The step per pixel comes from the decoded image's layout, so
  // it works with or without an alpha channel.
  auto red = [&](size_t x, size_t y) { return image->row(y)[x * media::bytesPerPixel(image->layout())]; };
  // Frame 4's code in the top stripe, and its moving block (x from 104, rows
  // 80 to 111) across the stripe boundary at row 96.
  uint32_t word = test::codeWord(4);
  // Samples the middle of each cell: cell i spans x from 16 + 24i to 40 + 24i, so bit 0 is read at
  // x = 28 and bit 31 at x = 772.
  for (int i = 0; i < 32; ++i) EXPECT_EQ(red(size_t(28 + 24 * i), 52) > 128, ((word >> i) & 1) != 0) << "bit " << i;
  // The first point lies in the top stripe, the second in the lower one, so both stripes must show
  // the same frame. The point at x = 300 is outside the block and must stay dark.
  EXPECT_GT(red(120, 90), 200);
  EXPECT_GT(red(120, 105), 200);
  EXPECT_LT(red(300, 105), 150);
}

// Running out of time without an agent is a normal end, not an error, so the exit status is 0.
TEST_F(SenderPeerTest, ListensUntilTimeWithoutAConnection) {
  SenderOptions o = options();
  o.seconds = 0.2;
  PeerRun run(o);
  ASSERT_TRUE(run.listening());
  EXPECT_TRUE(std::filesystem::exists(o.socketPath));
  Summary s = run.finish();
  EXPECT_FALSE(s.accepted);
  EXPECT_EQ(s.closedBy, "timeout");
  EXPECT_EQ(s.exitStatus(), 0);
}

// Uses PeerRun directly, because runWith would close the agent before the socket file could be
// checked.
TEST_F(SenderPeerTest, TheSocketFileGoesOnceTheAgentIsConnected) {
  SenderOptions o = options();
  PeerRun run(o);
  FakeAgent agent(o.socketPath);
  ASSERT_TRUE(agent.connected());
  // The accept happens on the peer's thread; give it a moment.
  for (int i = 0; i < 200 && std::filesystem::exists(o.socketPath); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_FALSE(std::filesystem::exists(o.socketPath));
  // With the path gone a second agent can't reach the peer: one run serves one connection.
  FakeAgent second(o.socketPath);
  EXPECT_FALSE(second.connected());
  // Must come before finish(), which otherwise waits for the run's time limit.
  agent.close();
  EXPECT_EQ(run.finish().closedBy, "peer");
}

// A socket file left by a dead process must not block the next start, but a file that isn't a
// socket must survive.
TEST_F(SenderPeerTest, ReplacesAStaleSocketButNoOtherFile) {
  SenderOptions o = options();
  {
    // Binding creates the file, and closing the descriptor doesn't remove it, so the end of this
    // scope leaves a stale socket behind.
    plat::UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM, 0));
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, o.socketPath.c_str(), sizeof addr.sun_path - 1);
    ASSERT_EQ(::bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  }
  ASSERT_TRUE(std::filesystem::exists(o.socketPath));
  {
    o.seconds = 0;
    // run() is never called: the constructor alone replaces the stale file, and the file is gone
    // again once the peer is destroyed.
    SenderPeer peer(o);
    EXPECT_TRUE(peer.listening()) << peer.error();
  }
  EXPECT_FALSE(std::filesystem::exists(o.socketPath));
  // Puts a regular file at the same path. The second peer has to refuse it, name the reason, and
  // leave the file where it is.
  plat::UniqueFd file(::open(o.socketPath.c_str(), O_CREAT | O_WRONLY, 0600));
  SenderPeer peer(o);
  EXPECT_FALSE(peer.listening());
  EXPECT_NE(peer.error().find("not a socket"), std::string::npos) << peer.error();
  EXPECT_TRUE(std::filesystem::is_regular_file(o.socketPath));
}

}  // namespace
}  // namespace pelio::peers
