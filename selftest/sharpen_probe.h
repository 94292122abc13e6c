#pragma once

// How a compression session takes the QP-limit and quality properties: the
// sharpen self-test prints these lines before its runs, so a report can be
// read against what the encoder actually accepted.
//
//   for (auto& line : probeSessionProperties(*enc->session(0))) ...
//   // "MaxAllowedFrameQP initially nil, MinAllowedFrameQP nil, Quality nil"
//   // "set MaxAllowedFrameQP 20: 0 -> 20"  ...  "set Quality 1.0: 0 -> 1"
//
// The session's properties are changed by the probe; the caller finishes
// the session afterwards. The calling thread.

#include <string>
#include <vector>

#include "platform/media/compression_session.h"

namespace pelio {

// The initial read-backs, then MaxAllowedFrameQP set to 20, 51, 52, 63, 0
// and no value, MinAllowedFrameQP to 10, 1 and no value, Quality to 1.0,
// each with its status and the read-back after it (stream/stripe_encoders.h
// readBack: "err <status>", "nil" or the value).
std::vector<std::string> probeSessionProperties(plat::media::CompressionSession& session);

}  // namespace pelio
