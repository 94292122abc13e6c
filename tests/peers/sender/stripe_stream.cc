/*
 * Produces stripe messages with known content for tests. encodeStream draws each picture, cuts it
 * into stripes and feeds one compression session per stripe, whose callbacks store Annex B data by
 * frame and stripe. agentMessages then walks that table in sending order and adds headers, and
 * stripeBytes turns each message into wire bytes. Configuration and phase messages go through the
 * same framing helper but need no encoded data.
 */
#include "tests/peers/sender/stripe_stream.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <mutex>

#include "peers/sender/sender_peer.h"
#include "platform/media/compression_session.h"
#include "platform/media/format_description.h"

namespace pelio::peers::test {

namespace media = plat::media;

// For n = 5 the high byte is 0xA5 ^ 0x05 = 0xA0, so the word is 0xA0000005. Only 24 bits of n are
// kept: frame 0x1000000 gets the same word as frame 0.
uint32_t codeWord(uint32_t n) {
  uint32_t low = n & 0xFFFFFF;
  uint8_t high = uint8_t(0xA5 ^ uint8_t(low) ^ uint8_t(low >> 8) ^ uint8_t(low >> 16));
  return low | (uint32_t(high) << 24);
}

media::PixelBufferRef testPicture(int width, int height, uint32_t n) {
  auto made = media::PixelBuffer::create(media::kPixelFormat420v, size_t(width), size_t(height));
  if (!made) return nullptr;
  media::PixelBuffer& pb = *made.buffer;
  uint8_t* y = pb.baseAddressOfPlane(0);
  size_t bpr = pb.bytesPerRowOfPlane(0);
  for (int r = 0; r < height; ++r) {
    for (int x = 0; x < width; ++x) y[size_t(r) * bpr + size_t(x)] = uint8_t(40 + ((x + 4 * int(n)) % 64));
  }
  // The block starts at x = 40 and moves 16 px a frame. At width 640 the modulus is 608, so frame
  // 36 wraps from 616 to 8 and the block never crosses the right edge. The lower bound of 1 keeps
  // the modulus from being zero or negative.
  int bx = (40 + 16 * int(n)) % std::max(1, width - 32);
  for (int r = height / 2; r < height / 2 + 32 && r < height; ++r) {
    std::memset(y + size_t(r) * bpr + size_t(bx), 235, 32);
  }
  uint32_t word = codeWord(n);
  // Bit 0 is the leftmost cell and bit 31 is centred on x = 772, so a picture narrower than 780 px
  // loses high bits without any error. The code is drawn last because in a low picture the block's
  // rows can reach rows 44 to 59, and the code must win.
  for (int i = 0; i < 32; ++i) {
    uint8_t v = (word >> i) & 1 ? 235 : 16;
    int cx = 28 + 24 * i;
    for (int r = 44; r < 60 && r < height; ++r) {
      for (int x = cx - 8; x < cx + 8 && x < width; ++x) y[size_t(r) * bpr + size_t(x)] = v;
    }
  }
  uint8_t* c = pb.baseAddressOfPlane(1);
  // 128 is neutral chroma, which keeps the picture grey. Each chroma sample is a pair of bytes,
  // hence the width times 2.
  for (size_t r = 0; r < pb.heightOfPlane(1); ++r) std::memset(c + r * pb.bytesPerRowOfPlane(1), 128, pb.widthOfPlane(1) * 2);
  return made.buffer;
}

namespace {

// Copies row by row because the two buffers may have different strides. Chroma has half the rows,
// so y and h should be even: y = 360, h = 360 takes chroma rows 180 to 359. The rows must lie
// inside the whole picture.
media::PixelBufferRef rowsOf(const media::PixelBuffer& whole, Rows rows) {
  auto made = media::PixelBuffer::create(media::kPixelFormat420v, whole.width(), size_t(rows.h));
  if (!made) return nullptr;
  for (int r = 0; r < rows.h; ++r) {
    std::memcpy(made.buffer->baseAddressOfPlane(0) + size_t(r) * made.buffer->bytesPerRowOfPlane(0),
                whole.baseAddressOfPlane(0) + size_t(rows.y + r) * whole.bytesPerRowOfPlane(0), whole.width());
  }
  for (int r = 0; r < rows.h / 2; ++r) {
    std::memcpy(made.buffer->baseAddressOfPlane(1) + size_t(r) * made.buffer->bytesPerRowOfPlane(1),
                whole.baseAddressOfPlane(1) + size_t(rows.y / 2 + r) * whole.bytesPerRowOfPlane(1),
                whole.widthOfPlane(1) * 2);
  }
  return made.buffer;
}

void appendStartCode(plat::Bytes& out) {
  for (uint8_t b : {0, 0, 0, 1}) out.push_back(b);
}

EncodedStripe toAnnexB(const media::SampleBuffer& sample) {
  EncodedStripe e;
  const std::vector<plat::Dict>* att = sample.sampleAttachments();
  // A sample counts as a key frame unless an attachment marks it as not sync, so missing
  // attachments mean key.
  e.key = true;
  if (att && !att->empty()) {
    const plat::Dict& d = att->front();
    if (auto it = d.find(media::kSampleAttachmentNotSync); it != d.end() && it->second.asBool().value_or(false)) e.key = false;
    if (auto it = d.find(media::kSampleAttachmentRequireLTRAcknowledgementToken); it != d.end()) {
      e.token = it->second.asInt().value_or(-1);
    }
  }
  if (e.key && sample.formatDescription()) {
    for (const plat::Bytes& set : sample.formatDescription()->parameterSets()) {
      appendStartCode(e.annexB);
      e.annexB.insert(e.annexB.end(), set.begin(), set.end());
    }
  }
  const plat::Bytes& data = sample.dataBuffer()->bytes();
  // Each unit comes with a 4-byte big-endian length, which is replaced by a start code of the same
  // size. A length of 5 moves at on by 9. A unit that claims more bytes than remain ends the loop,
  // and the units before it are kept.
  for (size_t at = 0; at + 4 <= data.size();) {
    size_t n = (size_t(data[at]) << 24) | (size_t(data[at + 1]) << 16) | (size_t(data[at + 2]) << 8) | data[at + 3];
    if (at + 4 + n > data.size()) break;
    appendStartCode(e.annexB);
    e.annexB.insert(e.annexB.end(), data.begin() + long(at + 4), data.begin() + long(at + 4 + n));
    at += 4 + n;
  }
  return e;
}

}  // namespace

std::vector<std::vector<EncodedStripe>> encodeStream(uint32_t codec, int width, const std::vector<Rows>& rows,
                                                     int frames, const std::set<int>& forceKey) {
  // Every slot exists before encoding starts, so a callback only fills its own [frame][stripe]
  // entry and the order of completion doesn't matter. A failed stripe leaves a default entry with
  // empty annexB.
  std::vector<std::vector<EncodedStripe>> out(size_t(frames), std::vector<EncodedStripe>(rows.size()));
  std::vector<media::CompressionSessionRef> sessions;
  for (const Rows& r : rows) {
    auto made = media::CompressionSession::create(width, r.h, codec, {true, true});
    EXPECT_TRUE(made) << "status " << made.status;
    if (!made) return {};
    media::CompressionSession& s = *made.session;
    s.setProperty(media::kPropRealTime, true);
    s.setProperty(media::kPropAllowFrameReordering, false);
    s.setProperty(media::kPropEnableLTR, true);
    s.setProperty(media::kPropAverageBitRate, 4e6);
    s.setProperty(media::kPropExpectedFrameRate, 60.0);
    EXPECT_EQ(s.prepare(), plat::kStatusOK);
    sessions.push_back(made.session);
  }
  // Guards out and failures, since callbacks may run on an encoder thread while this loop is still
  // submitting.
  std::mutex mutex;
  int failures = 0;
  for (int n = 0; n < frames; ++n) {
    // The last entry of rows sets the picture height, so rows must be non-empty and ordered from
    // top to bottom.
    auto picture = testPicture(width, rows.back().y + rows.back().h, uint32_t(n));
    for (size_t i = 0; i < rows.size(); ++i) {
      plat::Dict options;
      if (forceKey.count(n)) options[std::string(media::kFrameOptionForceKeyFrame)] = plat::Value(true);
      auto pts = plat::clock::TimeValue::make(int64_t(n + 1) * 16'666'667, plat::clock::kNanosecondTimescale);
      auto duration = plat::clock::TimeValue::make(16'666'667, plat::clock::kNanosecondTimescale);
      // n and i are captured by value because the loops move on before a callback may run.
      plat::Status st = sessions[i]->encode(
          rowsOf(*picture, rows[i]), pts, duration, options,
          [&, n, i](plat::Status status, uint32_t, media::SampleBufferRef sample) {
            std::lock_guard lock(mutex);
            if (status != plat::kStatusOK || !sample || !sample->dataBuffer()) {
              ++failures;
              return;
            }
            EncodedStripe e = toAnnexB(*sample);
            e.stripe = uint8_t(i);
            e.frame = uint32_t(n);
            out[size_t(n)][i] = std::move(e);
          });
      EXPECT_EQ(st, plat::kStatusOK);
    }
  }
  // The callbacks refer to locals of this function, so all of them must have finished before it
  // returns; failures is also read below without the lock.
  for (auto& s : sessions) {
    s->completeFrames();
    s->invalidate();
  }
  EXPECT_EQ(failures, 0);
  return out;
}

// Takes the low bytes first: le(0x0102, 4) gives 02 01 00 00. bytes must not exceed 8, the size of
// value.
plat::Bytes le(uint64_t value, int bytes) {
  plat::Bytes out;
  for (int i = 0; i < bytes; ++i) out.push_back(uint8_t(value >> (8 * i)));
  return out;
}

plat::Bytes framed(uint8_t type, std::span<const uint8_t> body) {
  // The length counts the type byte but not its own four bytes: a 9-byte phase body gives 10.
  plat::Bytes out = le(1 + body.size(), 4);
  out.push_back(type);
  out.insert(out.end(), body.begin(), body.end());
  return out;
}

std::vector<StripeMessage> agentMessages(const std::vector<std::vector<EncodedStripe>>& stream, bool hevc) {
  std::vector<StripeMessage> out;
  std::vector<uint32_t> seq;
  uint64_t now = hostNowNs();
  for (const auto& frame : stream) {
    for (const EncodedStripe& e : frame) {
      // Stripes may appear in any order; resizing fills new counters with 0, so each stripe starts
      // its own numbering there.
      if (seq.size() <= e.stripe) seq.resize(e.stripe + 1, 0);
      StripeMessage m;
      StripeHeader& h = m.header;
      h.stripe = e.stripe;
      h.flags = uint8_t((e.key ? 0x01 : 0) | (hevc ? 0x08 : 0));
      h.frame = e.frame;
      h.seq = seq[e.stripe]++;
      h.counter = int32_t(e.frame);
      h.token = e.token;
      h.captureNs = now - 5'000'000;
      h.submitNs = now - 4'000'000;
      h.encodedNs = now - 3'000'000;
      m.annexB = e.annexB;
      out.push_back(std::move(m));
    }
  }
  return out;
}

plat::Bytes stripeBytes(const StripeMessage& m) {
  const StripeHeader& h = m.header;
  plat::Bytes body{h.stripe, h.flags};
  // With the two bytes above, these widths add up to the 56-byte header. The order is the wire
  // format. A token of -1 goes out as eight 0xFF bytes.
  for (auto [v, n] : {std::pair<uint64_t, int>{h.reserved, 2}, {h.frame, 4}, {h.seq, 4}, {uint32_t(h.counter), 4},
                      {uint64_t(h.token), 8}, {h.commitNs, 8}, {h.captureNs, 8}, {h.submitNs, 8},
                      {h.encodedNs, 8}}) {
    plat::Bytes part = le(v, n);
    body.insert(body.end(), part.begin(), part.end());
  }
  body.insert(body.end(), m.annexB.begin(), m.annexB.end());
  return framed(1, body);
}

plat::Bytes configBytes(const std::string& json) {
  return framed(3, std::span(reinterpret_cast<const uint8_t*>(json.data()), json.size()));
}

plat::Bytes phaseBytes(uint8_t phase) {
  plat::Bytes body{phase};
  plat::Bytes ns = le(hostNowNs(), 8);
  body.insert(body.end(), ns.begin(), ns.end());
  return framed(2, body);
}

// codec is pasted in without escaping, so it must be plain text. Two rows of 360 give
// [{"h":360,"y":0},{"h":360,"y":360}].
std::string configJSON(const std::string& codec, int width, int height, const std::vector<Rows>& rows) {
  std::string stripes;
  for (const Rows& r : rows) {
    if (!stripes.empty()) stripes += ",";
    stripes += "{\"h\":" + std::to_string(r.h) + ",\"y\":" + std::to_string(r.y) + "}";
  }
  return "{\"codec\":\"" + codec + "\",\"height\":" + std::to_string(height) + ",\"scale\":1,\"stripes\":[" + stripes +
         "],\"width\":" + std::to_string(width) + "}";
}

}  // namespace pelio::peers::test
