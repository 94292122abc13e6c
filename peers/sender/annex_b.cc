/*
 * Cuts a start-code stream into views of its units, tells parameter sets by their header byte, and
 * joins units again behind lengths. Only lengthPrefixed copies bytes; the split units point into
 * the input, which must outlive them.
 */
#include "peers/sender/annex_b.h"

namespace pelio::peers {
namespace {

// Offset of the byte after the next 00 00 01 at or behind `from`, or the size.
size_t nextStart(std::span<const uint8_t> s, size_t from, size_t& codeAt) {
  for (size_t i = from; i + 2 < s.size(); ++i) {
    if (s[i] == 0 && s[i + 1] == 0 && s[i + 2] == 1) {
      codeAt = i;
      return i + 3;
    }
  }
  codeAt = s.size();
  return s.size();
}

}  // namespace

std::optional<std::vector<NalUnit>> splitAnnexB(std::span<const uint8_t> stream) {
  if (stream.size() < 4 || stream[0] != 0 || stream[1] != 0 || stream[2] != 0 || stream[3] != 1) {
    return std::nullopt;
  }
  std::vector<NalUnit> units;
  size_t at = 4;
  while (at < stream.size()) {
    size_t codeAt = 0;
    size_t next = nextStart(stream, at, codeAt);
    // The search matches the three-byte code, so the first zero of a four-byte one is left on the
    // unit before it. In 00 00 00 01 67 00 00 00 01 68, codeAt is 6 and the trim brings end to 5,
    // leaving the unit 67.
    size_t end = codeAt;
    while (end > at && stream[end - 1] == 0) --end;  // zeros before a start code, or trailing
    if (end > at) units.push_back(stream.subspan(at, end - at));
    at = next;
  }
  return units;
}

int nalType(NalUnit unit, bool hevc) {
  // The value -1 matches no parameter set type, so an empty unit is never taken for one.
  if (unit.empty()) return -1;
  return hevc ? (unit[0] >> 1) & 0x3F : unit[0] & 0x1F;
}

bool isParameterSet(NalUnit unit, bool hevc) {
  int t = nalType(unit, hevc);
  return hevc ? (t == 32 || t == 33 || t == 34) : (t == 7 || t == 8);
}

plat::Bytes lengthPrefixed(const std::vector<NalUnit>& units) {
  size_t total = 0;
  for (NalUnit u : units) total += 4 + u.size();
  plat::Bytes out;
  out.reserve(total);
  for (NalUnit u : units) {
    auto n = static_cast<uint32_t>(u.size());
    out.push_back(uint8_t(n >> 24));
    out.push_back(uint8_t(n >> 16));
    out.push_back(uint8_t(n >> 8));
    out.push_back(uint8_t(n));
    out.insert(out.end(), u.begin(), u.end());
  }
  return out;
}

}  // namespace pelio::peers
