#pragma once

// The 56-byte header in front of every encoded stripe (message type 1), and
// the faults a header shows on its own. Faults that need earlier messages
// (sequence numbers, frame order) are StripeSequence's.
//
//   auto h = parseStripeHeader(message.body);   // nullopt: shorter than 56
//   for (std::string_view fault : headerFaults(*h)) count(fault);
//   std::span<const uint8_t> annexB = stripePayload(message.body);
//
// Threads: pure functions over values.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

namespace pelio::peers {

constexpr size_t kStripeHeaderSize = 56;

constexpr uint8_t kFlagKey = 0x01;
constexpr uint8_t kFlagRefresh = 0x02;
constexpr uint8_t kFlagRepeat = 0x04;
constexpr uint8_t kFlagHEVC = 0x08;
constexpr uint8_t kFlagSharp = 0x10;
constexpr uint8_t kKnownFlags = kFlagKey | kFlagRefresh | kFlagRepeat | kFlagHEVC | kFlagSharp;

// Fault names, as the summary counts them under "headerFaults".
inline constexpr std::string_view kFaultShort = "short";
inline constexpr std::string_view kFaultReserved = "reserved";
inline constexpr std::string_view kFaultUnknownFlags = "unknownFlags";
inline constexpr std::string_view kFaultSharpWithoutRepeat = "sharpWithoutRepeat";
inline constexpr std::string_view kFaultTimeOrder = "timeOrder";
inline constexpr std::string_view kFaultCounter = "counter";

struct StripeHeader {
  uint8_t stripe = 0;
  uint8_t flags = 0;
  uint16_t reserved = 0;
  uint32_t frame = 0;
  uint32_t seq = 0;
  int32_t counter = -1;
  int64_t token = -1;
  uint64_t commitNs = 0;
  uint64_t captureNs = 0;
  uint64_t submitNs = 0;
  uint64_t encodedNs = 0;
};

// The header at the front of a stripe message's body.
std::optional<StripeHeader> parseStripeHeader(std::span<const uint8_t> body);
// The Annex B bytes behind the header (empty for a short body).
std::span<const uint8_t> stripePayload(std::span<const uint8_t> body);

// Reserved bytes not 0, flag bits nobody defined, a sharpening frame that is
// not marked as a repeat (sharpening re-encodes the last picture), capture
// after submission or submission after encoding, a visual code beyond 24 bits.
std::vector<std::string_view> headerFaults(const StripeHeader& header);

}  // namespace pelio::peers
