/*
 * Finds the three-byte start codes, then cuts the data between them into views that point into the
 * caller's buffer.
 */
#include "camera/h264.h"

namespace pelio::camera::H264 {

std::vector<std::span<const uint8_t>> nalUnits(std::span<const uint8_t> data) {
  std::vector<std::span<const uint8_t>> units;
  if (data.size() < 3) return units;
  std::vector<size_t> starts;
  size_t i = 0;
  while (i + 3 <= data.size()) {
    if (data[i] == 0 && data[i + 1] == 0 && data[i + 2] == 1) {
      starts.push_back(i + 3);
      i += 3;
    } else {
      ++i;
    }
  }
  for (size_t k = 0; k < starts.size(); ++k) {
    size_t begin = starts[k];
    // In 00 00 01 09 F0 00 00 00 01 65 the next start is 9, so end is 6 and trimming makes it 5:
    // the unit is 09 F0.
    size_t end = k + 1 < starts.size() ? starts[k + 1] - 3 : data.size();
    while (end > begin && data[end - 1] == 0) --end;
    if (end > begin) units.push_back(data.subspan(begin, end - begin));
  }
  return units;
}

}  // namespace pelio::camera::H264
