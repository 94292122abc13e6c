/*
 * Checks the values offered for a compression session's property keys, keeps the accepted ones in
 * one dictionary and derives the encoder's settings from it. set() looks the key up in a fixed
 * table, and the kind found there picks both the check and the form stored. The reading methods
 * rely on those checks: they range-check nothing and return 0 or false for a key that is absent.
 * settings() works everything out anew on each call, so a changed property shows only in the next
 * EncoderSettings built.
 */
#include "platform/media/encoder_properties.h"

#include <algorithm>
#include <array>
#include <cmath>

#include "platform/media/codec_status.h"
#include "platform/media/compression_session.h"
#include "platform/media/format_description.h"

namespace plat::media {
namespace {

// Numeric kinds are normalised when stored: real and quality as a double, integer and qp as a
// whole number. The other writable kinds keep the value as given.
enum class Kind { boolean, real, dataRate, integer, profile, colour, qp, quality, readOnly };

struct KeyKind {
  std::string_view key;
  Kind kind;
};

// The size is spelled out, so a new row must raise it: too many rows do not compile, too few leave
// a blank one of kind boolean.
constexpr std::array<KeyKind, 19> kKeys = {{
    {kPropRealTime, Kind::boolean},
    {kPropAllowFrameReordering, Kind::boolean},
    {kPropEnableLTR, Kind::boolean},
    {kPropPrioritizeEncodingSpeedOverQuality, Kind::boolean},
    {kPropAverageBitRate, Kind::real},
    {kPropExpectedFrameRate, Kind::real},
    {kPropMaximumRealTimeFrameRate, Kind::real},
    {kPropDataRateLimits, Kind::dataRate},
    {kPropMaxKeyFrameInterval, Kind::integer},
    {kPropProfileLevel, Kind::profile},
    {kPropColorPrimaries, Kind::colour},
    {kPropTransferFunction, Kind::colour},
    {kPropYCbCrMatrix, Kind::colour},
    {kPropMaxAllowedFrameQP, Kind::qp},
    {kPropMinAllowedFrameQP, Kind::qp},
    {kPropQuality, Kind::quality},
    {kPropUsingHardwareAcceleratedVideoEncoder, Kind::readOnly},
    {kPropEncoderID, Kind::readOnly},
    {kPropNumberOfCores, Kind::readOnly},
}};

std::optional<Kind> kindOf(std::string_view key) {
  for (const KeyKind& k : kKeys) {
    if (k.key == key) return k.kind;
  }
  return std::nullopt;
}

// An integer, or a double that holds a whole number.
std::optional<int64_t> wholeNumber(const Value& v) {
  if (auto i = v.asInt()) return *i;
  if (auto d = v.asDouble()) {
    // The bound lies just below 2^53, up to which a double holds every whole number exactly, so
    // the cast neither overflows nor rounds. 30.0 gives 30; 29.97 gives nullopt.
    if (std::isfinite(*d) && std::floor(*d) == *d && std::fabs(*d) < 9.0e15) {
      return static_cast<int64_t>(*d);
    }
  }
  return std::nullopt;
}

// Any codec other than HEVC is held to the H.264 names.
bool profileFits(FourCC codec, const std::string& profile) {
  if (codec == kCodecHEVC) {
    return profile == kProfileHEVCMainAutoLevel || profile == kProfileHEVCMain444AutoLevel;
  }
  return profile == kProfileH264HighAutoLevel || profile == "H264_Main_AutoLevel" ||
         profile == "H264_Baseline_AutoLevel";
}

// The tightest of the [bytes, seconds, bytes, seconds, ...] pairs: its rate
// in bit/s and its window.
struct Limit {
  double bps = 0;
  double seconds = 0;
};
// For {1000000, 1, 1500000, 2} the rates are 8 and 6 Mbit/s, so the result is {6000000, 2}. On a
// tie the earlier pair stays, and with no usable pair both fields are 0.
Limit tightestLimit(const Array& pairs) {
  Limit best;
  for (size_t i = 0; i + 1 < pairs.size(); i += 2) {
    double bytes = pairs[i].asNumber().value_or(0);
    double seconds = pairs[i + 1].asNumber().value_or(0);
    // Keeps the division defined and every computed rate above 0, which lets a bps of 0 mean "none
    // yet" below.
    if (bytes <= 0 || seconds <= 0) continue;
    double bps = bytes * 8 / seconds;
    if (best.bps == 0 || bps < best.bps) best = {bps, seconds};
  }
  return best;
}

}  // namespace

bool EncoderProperties::isKnown(std::string_view key) { return kindOf(key).has_value(); }

bool EncoderProperties::isReadOnly(std::string_view key) {
  auto kind = kindOf(key);
  return kind && *kind == Kind::readOnly;
}

Status EncoderProperties::set(std::string_view key, const Value& value) {
  auto kind = kindOf(key);
  if (!kind) return kErrPropertyNotSupported;
  if (*kind == Kind::readOnly) return kErrPropertyReadOnly;
  std::string name(key);
  // Comes after the two key checks, so null on a read-only key is still refused instead of
  // counting as a clear.
  if (value.isNull()) {
    values_.erase(name);
    return kStatusOK;
  }
  switch (*kind) {
    case Kind::boolean:
      if (!value.isBool()) return kErrParameter;
      values_[name] = value;
      return kStatusOK;
    case Kind::real: {
      auto d = value.asNumber();
      // Zero passes; for the two frame rates settings() treats it like an unset key.
      if (!d || !std::isfinite(*d) || *d < 0) return kErrParameter;
      values_[name] = *d;
      return kStatusOK;
    }
    case Kind::dataRate: {
      const Array* a = value.asArray();
      if (!a || a->empty() || a->size() % 2 != 0) return kErrParameter;
      // The whole array is checked before anything is stored, so one bad number leaves the earlier
      // limits in place.
      for (const Value& v : *a) {
        auto d = v.asNumber();
        if (!d || !std::isfinite(*d) || *d <= 0) return kErrParameter;
      }
      values_[name] = value;
      return kStatusOK;
    }
    case Kind::integer: {
      auto n = wholeNumber(value);
      if (!n || *n < 0) return kErrParameter;
      values_[name] = *n;
      return kStatusOK;
    }
    case Kind::profile: {
      const std::string* s = value.asString();
      if (!s || !profileFits(codec_, *s)) return kErrParameter;
      values_[name] = value;
      return kStatusOK;
    }
    case Kind::colour: {
      const std::string* s = value.asString();
      if (!s || *s != kColorBT709) return kErrParameter;
      values_[name] = value;
      return kStatusOK;
    }
    case Kind::qp: {
      auto n = wholeNumber(value);
      if (!n) return kErrParameter;
      if (*n == -1) {
        values_.erase(name);
        return kStatusOK;
      }
      // A stored QP is at least 1, which leaves 0 free to mean "unset" in maxQP() and settings().
      if (*n < 1 || *n > 51) return kErrParameter;
      values_[name] = *n;
      return kStatusOK;
    }
    case Kind::quality: {
      auto d = value.asNumber();
      // Written as a negated range so that NaN, which fails both comparisons, is refused.
      if (!d || !(*d >= 0 && *d <= 1)) return kErrParameter;
      values_[name] = *d;
      return kStatusOK;
    }
    // Already returned above; the case is here so that the switch names every Kind.
    case Kind::readOnly:
      break;
  }
  return kErrPropertyReadOnly;
}

// Hands back the stored form, not the one passed in: an integer 30 set on a real key reads as
// 30.0. Read-only keys never get an entry, so they give nullopt here.
std::optional<Value> EncoderProperties::get(std::string_view key) const {
  auto it = values_.find(key);
  if (it == values_.end()) return std::nullopt;
  return it->second;
}

bool EncoderProperties::flag(std::string_view key) const {
  auto it = values_.find(key);
  return it != values_.end() && it->second.asBool().value_or(false);
}

double EncoderProperties::number(std::string_view key) const {
  auto it = values_.find(key);
  return it == values_.end() ? 0.0 : it->second.asNumber().value_or(0.0);
}

bool EncoderProperties::main444() const {
  auto it = values_.find(kPropProfileLevel);
  return codec_ == kCodecHEVC && it != values_.end() && it->second.asString() &&
         *it->second.asString() == kProfileHEVCMain444AutoLevel;
}

bool EncoderProperties::ltrEnabled() const { return flag(kPropEnableLTR); }

int EncoderProperties::maxQP() const { return static_cast<int>(number(kPropMaxAllowedFrameQP)); }

int64_t EncoderProperties::maxKeyInterval() const {
  auto it = values_.find(kPropMaxKeyFrameInterval);
  return it == values_.end() ? 0 : it->second.asInt().value_or(0);
}

EncoderSettings EncoderProperties::settings(int32_t width, int32_t height, bool lowLatency,
                                            double observedFps) const {
  EncoderSettings s;
  s.width = width;
  s.height = height;
  s.lowLatency = lowLatency;
  s.realTime = flag(kPropRealTime);
  s.speedOverQuality = flag(kPropPrioritizeEncodingSpeedOverQuality);
  s.main444 = main444();
  s.averageBitRate = number(kPropAverageBitRate);
  auto limits = values_.find(kPropDataRateLimits);
  // Without limits both fields keep the defaults of EncoderSettings.
  if (limits != values_.end() && limits->second.asArray()) {
    Limit limit = tightestLimit(*limits->second.asArray());
    s.dataRateLimitBps = limit.bps;
    s.dataRateWindowSeconds = limit.seconds;
  }
  // The expected rate wins, then the maximum, then the observed one. With only a maximum of 60 set
  // and 30 observed, the result is 60; with none above 0 it is also 60.
  double fps = number(kPropExpectedFrameRate);
  if (fps <= 0) fps = number(kPropMaximumRealTimeFrameRate);
  if (fps <= 0) fps = observedFps;
  s.frameRate = fps > 0 ? std::min(fps, 1000.0) : 60.0;
  // 0 when unset, in which case FrameQPController applies its own floor.
  s.minQP = static_cast<int>(number(kPropMinAllowedFrameQP));
  return s;
}

}  // namespace plat::media
