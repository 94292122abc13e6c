#pragma once

// The errors of the capture service. Codes follow the original platform's
// numbering for its screen-capture errors where the system prints or compares
// them; the texts are ours and appear only here.

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/core/error.h"

namespace plat::cap {

inline constexpr std::string_view kErrorDomain = "PlatScreenCaptureErrorDomain";

enum ErrorCode : int64_t {
  kErrUserDeclined = -3801,        // no screen-capture permission (also: revoked while running)
  kErrFailedToStart = -3802,       // a start refused (knobs, a depth refused)
  kErrInternal = -3805,            // injected failures of update, refilter, stop, content
  kErrInvalidParameter = -3812,    // a configuration the stream cannot run
  kErrAttemptToStopStreamState = -3808,  // stop of a stream that is not running
  kErrAttemptToStartStreamState = -3807, // start of a stream that is running or gone
  kErrAttemptToUpdateStreamState = -3810,
  kErrNoDisplay = -3815,           // the filter's display is gone or unknown
  kErrAddOutput = -3816,           // addOutput refused
  kErrSystemStoppedStream = -3821, // stopped by the service (stop-with-error knob)
};

inline constexpr std::string_view kTextNotPermitted = "screen capture not permitted";
inline constexpr std::string_view kTextDisplayRemoved = "the display being captured is no longer available";
inline constexpr std::string_view kTextNoDisplay = "the display to capture was not found";
inline constexpr std::string_view kTextStoppedBySystem = "the stream was stopped by the system";
inline constexpr std::string_view kTextNotRunning = "the stream is not running";
inline constexpr std::string_view kTextAlreadyStarted = "the stream was already started";
inline constexpr std::string_view kTextAddOutputFailed = "the stream output could not be added";
inline constexpr std::string_view kTextInjected = "injected failure";

inline Error makeError(int64_t code, std::string_view text) {
  return Error{std::string(kErrorDomain), code, std::string(text)};
}

}  // namespace plat::cap
