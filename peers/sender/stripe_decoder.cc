/*
 * Splits an Annex B stripe into NAL units, builds the format from a key stripe's parameter sets
 * and hands the other units, length-prefixed, to a decompression session. Session and format
 * outlive the call, so later stripes depend on the last key stripe. After reset() every stripe
 * fails until a key stripe sets both again.
 */
#include "peers/sender/stripe_decoder.h"

#include <vector>

#include "peers/sender/annex_b.h"
#include "platform/media/block_buffer.h"
#include "platform/media/sample_buffer.h"

namespace pelio::peers {

namespace media = plat::media;

void StripeDecoder::reset() {
  session_.reset();
  format_.reset();
}

StripeDecoder::Result StripeDecoder::decode(bool key, bool hevc, std::span<const uint8_t> annexB) {
  auto units = splitAnnexB(annexB);
  if (!units) return {nullptr, kDecodeNoStartCode};
  std::vector<plat::Bytes> sets;
  std::vector<NalUnit> slices;
  // Parameter sets shape the format and stay out of the sample. In a stripe not flagged as key
  // they are dropped.
  for (NalUnit u : *units) {
    if (isParameterSet(u, hevc)) sets.emplace_back(u.begin(), u.end());
    else slices.push_back(u);
  }
  if (key) {
    if (sets.empty()) return {nullptr, kDecodeNoParameterSets};
    if (!isParameterSet(units->front(), hevc)) return {nullptr, kDecodeParameterSetsNotFirst};
    auto made = hevc ? media::FormatDescription::fromHEVCParameterSets(sets)
                     : media::FormatDescription::fromH264ParameterSets(sets);
    if (!made) {
      // Dropping the old session makes following non-key stripes fail as kDecodeBeforeKey instead
      // of decoding against an outdated format.
      reset();
      return {nullptr, kDecodeBadParameterSets};
    }
    if (!session_ || !session_->canAccept(*made.format)) {
      auto session = media::DecompressionSession::create(made.format);
      if (!session) {
        reset();
        return {nullptr, kDecodeSession};
      }
      session_ = std::move(session.session);
    }
    format_ = std::move(made.format);
  }
  if (!session_) return {nullptr, kDecodeBeforeKey};
  if (slices.empty()) return {nullptr, kDecodeNoSlices};

  auto block = media::BlockBuffer::fromBytes(lengthPrefixed(slices));
  if (!block) return {nullptr, kDecodeFailed};
  auto sample = media::SampleBuffer::createReadyWithDataBuffer(block.buffer, format_, {});
  if (!sample) return {nullptr, kDecodeFailed};
  media::PixelBufferRef picture;
  plat::Status handled = plat::kStatusOK;
  // The locals are read as soon as decode returns, so the handler must have run by then. If it
  // never ran, handled is still OK and the null picture gives kDecodeNoPicture.
  plat::Status status = session_->decode(*sample.sample, 0, [&](plat::Status s, media::PixelBufferRef image) {
    handled = s;
    picture = std::move(image);
  });
  if (status != plat::kStatusOK || handled != plat::kStatusOK) return {nullptr, kDecodeFailed};
  if (!picture) return {nullptr, kDecodeNoPicture};
  return {std::move(picture), {}};
}

}  // namespace pelio::peers
