#pragma once

// Bit-level reading and writing of H.264/HEVC parameter sets: exp-Golomb
// codes over the RBSP (emulation-prevention bytes removed on reading and
// inserted on writing).

#include <cstddef>
#include <cstdint>
#include <vector>

#include "platform/core/value.h"

namespace plat::media {

// The RBSP of a NAL unit payload: every 00 00 03 loses its 03.
Bytes unescapeRBSP(const uint8_t* data, size_t size);
// The NAL payload of an RBSP: 03 inserted wherever 00 00 is followed by 00..03.
Bytes escapeRBSP(const Bytes& rbsp);

// Reads past the end give zeros and set `overrun`, so a parser checks once at
// the end instead of after every field.
class BitReader {
 public:
  explicit BitReader(const Bytes& rbsp) : data_(rbsp) {}
  uint32_t bits(int n);
  bool flag() { return bits(1) != 0; }
  void skip(int n);
  // ue(v); values beyond 32 bits of prefix mark the reader as overrun.
  uint32_t ue();
  int32_t se();
  bool overrun() const { return overrun_; }
  size_t bitsLeft() const { return pos_ >= data_.size() * 8 ? 0 : data_.size() * 8 - pos_; }

 private:
  const Bytes& data_;
  size_t pos_ = 0;
  bool overrun_ = false;
};

class BitWriter {
 public:
  void bits(uint32_t value, int n);
  void flag(bool b) { bits(b ? 1 : 0, 1); }
  void ue(uint32_t value);
  void se(int32_t value);
  // rbsp_trailing_bits: a one bit, then zeros to the byte boundary.
  void trailing();
  const Bytes& bytes() const { return out_; }

 private:
  Bytes out_;
  int used_ = 8;  // bits used in the last byte
};

}  // namespace plat::media
