#pragma once

// The property table of a compression session: which keys exist, which
// values each takes, and what the stored values mean for the encoder. Not
// synchronised: the session guards its table with its own mutex.

#include <cstdint>
#include <optional>
#include <string_view>

#include "platform/core/error.h"
#include "platform/core/value.h"
#include "platform/media/encoder_backend.h"
#include "platform/media/pixel_buffer.h"

namespace plat::media {

class EncoderProperties {
 public:
  explicit EncoderProperties(FourCC codec) : codec_(codec) {}

  static bool isKnown(std::string_view key);
  static bool isReadOnly(std::string_view key);

  // Validates and stores (null and, for the QP limits, -1 clear). A rejected
  // value leaves the stored one as it was. Read-only and unknown keys are the
  // caller's to refuse first.
  Status set(std::string_view key, const Value& value);
  // The stored value; nullopt when unset ("nil").
  std::optional<Value> get(std::string_view key) const;

  // The backend's view. observedFps is used when no frame rate is set.
  EncoderSettings settings(int32_t width, int32_t height, bool lowLatency,
                           double observedFps) const;
  bool main444() const;
  bool ltrEnabled() const;
  int maxQP() const;               // 0 = no cap
  int64_t maxKeyInterval() const;  // 0 = no limit

 private:
  bool flag(std::string_view key) const;
  double number(std::string_view key) const;

  FourCC codec_;
  Dict values_;
};

}  // namespace plat::media
