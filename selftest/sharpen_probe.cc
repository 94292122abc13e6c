/*
 * Writes QP limits and quality to a live session one value at a time and reads each back at once,
 * so a line shows both the returned status and what the session then reports.
 */
#include "selftest/sharpen_probe.h"

#include <optional>
#include <string_view>

#include "stream/stripe_encoders.h"

namespace pelio {

namespace media = plat::media;

namespace {

// "set <key> <value or NULL>: <status> -> <read-back>"; no value clears the property.
std::string setLine(media::CompressionSession& session, std::string_view key, std::optional<int> value) {
  const plat::Status status = session.setProperty(key, value ? plat::Value(*value) : plat::Value());
  return "set " + std::string(key) + " " + (value ? std::to_string(*value) : "NULL") + ": " + std::to_string(status) +
         " -> " + readBack(key, session);
}

}  // namespace

// The starting values go into the first line before any write, since the writes below may change
// them.
std::vector<std::string> probeSessionProperties(media::CompressionSession& session) {
  std::vector<std::string> lines;
  lines.push_back(std::string(media::kPropMaxAllowedFrameQP) + " initially " +
                  readBack(media::kPropMaxAllowedFrameQP, session) + ", " + std::string(media::kPropMinAllowedFrameQP) +
                  " " + readBack(media::kPropMinAllowedFrameQP, session) + ", " + std::string(media::kPropQuality) +
                  " " + readBack(media::kPropQuality, session));
  // The typed first element fixes the list's element type. {0} is an optional that holds zero and
  // is written as the number 0; the empty one at the end prints as NULL.
  for (std::optional<int> qp : {std::optional<int>(20), {51}, {52}, {63}, {0}, std::optional<int>()})
    lines.push_back(setLine(session, media::kPropMaxAllowedFrameQP, qp));
  for (std::optional<int> qp : {std::optional<int>(10), {1}, std::optional<int>()})
    lines.push_back(setLine(session, media::kPropMinAllowedFrameQP, qp));
  // setLine takes whole numbers only, so the double is written and reported here.
  const plat::Status quality = session.setProperty(media::kPropQuality, plat::Value(1.0));
  lines.push_back("set " + std::string(media::kPropQuality) + " 1.0: " + std::to_string(quality) + " -> " +
                  readBack(media::kPropQuality, session));
  return lines;
}

}  // namespace pelio
