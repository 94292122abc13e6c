/*
 * Converts parameter-set payloads to and from their escaped form and reads or writes them bit by
 * bit, most significant bit first. To parse, unescape the payload and let BitReader walk the
 * result; to produce one, fill a BitWriter, call trailing(), then escape its bytes. Running out of
 * input sets overrun_ and yields zeros.
 */
#include "platform/media/nal_bits.h"

namespace plat::media {

Bytes unescapeRBSP(const uint8_t* data, size_t size) {
  Bytes out;
  out.reserve(size);
  int zeros = 0;
  for (size_t i = 0; i < size; ++i) {
    uint8_t b = data[i];
    if (zeros >= 2 && b == 0x03) {
      zeros = 0;
      continue;
    }
    zeros = b == 0 ? zeros + 1 : 0;
    out.push_back(b);
  }
  return out;
}

Bytes escapeRBSP(const Bytes& rbsp) {
  Bytes out;
  out.reserve(rbsp.size() + rbsp.size() / 64 + 1);
  int zeros = 0;
  for (uint8_t b : rbsp) {
    if (zeros >= 2 && b <= 0x03) {
      // Counting restarts after the inserted 03, so 00 00 00 becomes 00 00 03 00.
      out.push_back(0x03);
      zeros = 0;
    }
    zeros = b == 0 ? zeros + 1 : 0;
    out.push_back(b);
  }
  return out;
}

uint32_t BitReader::bits(int n) {
  uint32_t v = 0;
  for (int i = 0; i < n; ++i) {
    uint32_t bit = 0;
    if (pos_ < data_.size() * 8) {
      bit = (data_[pos_ / 8] >> (7 - pos_ % 8)) & 1;
    } else {
      overrun_ = true;
    }
    ++pos_;
    v = (v << 1) | bit;
  }
  return v;
}

void BitReader::skip(int n) {
  pos_ += static_cast<size_t>(n);
  if (pos_ > data_.size() * 8) overrun_ = true;
}

uint32_t BitReader::ue() {
  int zeros = 0;
  while (!overrun_ && bits(1) == 0) {
    if (++zeros > 31) {
      overrun_ = true;
      return 0;
    }
  }
  if (overrun_) return 0;
  // Bits 00100 give zeros = 2, so the value is 3 + 0 = 3.
  uint64_t value = (uint64_t{1} << zeros) - 1 + bits(zeros);
  if (value > UINT32_MAX) {
    overrun_ = true;
    return 0;
  }
  return static_cast<uint32_t>(value);
}

int32_t BitReader::se() {
  uint32_t k = ue();
  // Odd codes are positive, even ones zero or negative: 3 gives 2, 4 gives -2.
  int64_t magnitude = (int64_t{k} + 1) / 2;
  return static_cast<int32_t>((k & 1) ? magnitude : -magnitude);
}

void BitWriter::bits(uint32_t value, int n) {
  for (int i = n - 1; i >= 0; --i) {
    if (used_ == 8) {
      out_.push_back(0);
      used_ = 0;
    }
    if ((value >> i) & 1) out_.back() |= static_cast<uint8_t>(0x80 >> used_);
    ++used_;
  }
}

void BitWriter::ue(uint32_t value) {
  uint64_t v = uint64_t{value} + 1;
  int len = 0;
  while ((v >> len) > 1) ++len;
  bits(0, len);
  // Written one bit at a time because UINT32_MAX makes v 33 bits long.
  for (int i = len; i >= 0; --i) bits(static_cast<uint32_t>((v >> i) & 1), 1);
}

void BitWriter::se(int32_t value) {
  ue(value > 0 ? static_cast<uint32_t>(2 * int64_t{value} - 1) : static_cast<uint32_t>(-2 * int64_t{value}));
}

void BitWriter::trailing() {
  bits(1, 1);
  // Marks the last byte full, so a later write starts a new one.
  used_ = 8;
}

}  // namespace plat::media
