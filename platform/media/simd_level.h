#pragma once

// Internal to the media layer: which vector instruction set the pixel loops
// may use on this machine. The loops are compiled once per level (with
// [[gnu::target]]) and picked at run time by an ordinary branch; ifunc-based
// dispatch (target_clones) runs before the sanitizers' runtimes start and
// crashes their builds.

namespace plat::media {

enum class SimdLevel { base, sse41, avx2 };

inline SimdLevel simdLevel() {
  static const SimdLevel level = [] {
    __builtin_cpu_init();
    if (__builtin_cpu_supports("avx2")) return SimdLevel::avx2;
    if (__builtin_cpu_supports("sse4.1")) return SimdLevel::sse41;
    return SimdLevel::base;
  }();
  return level;
}

}  // namespace plat::media
