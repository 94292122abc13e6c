/*
 * Reads the fixed little-endian stripe header field by field, splits off the payload behind it and
 * judges the header's values. Parsing rejects only a short body; odd values pass through for
 * headerFaults to name.
 */
#include "peers/sender/stripe_header.h"

#include "peers/sender/little_endian.h"

namespace pelio::peers {

std::optional<StripeHeader> parseStripeHeader(std::span<const uint8_t> body) {
  if (body.size() < kStripeHeaderSize) return std::nullopt;
  const uint8_t* p = body.data();
  StripeHeader h;
  h.stripe = p[0];
  h.flags = p[1];
  h.reserved = readLE<uint16_t>(p + 2);
  h.frame = readLE<uint32_t>(p + 4);
  h.seq = readLE<uint32_t>(p + 8);
  h.counter = readLE<int32_t>(p + 12);
  h.token = readLE<int64_t>(p + 16);
  h.commitNs = readLE<uint64_t>(p + 24);
  h.captureNs = readLE<uint64_t>(p + 32);
  h.submitNs = readLE<uint64_t>(p + 40);
  h.encodedNs = readLE<uint64_t>(p + 48);
  return h;
}

std::span<const uint8_t> stripePayload(std::span<const uint8_t> body) {
  // subspan past the end would be undefined, hence the check. A body of exactly 56 bytes also
  // gives an empty payload.
  if (body.size() < kStripeHeaderSize) return {};
  return body.subspan(kStripeHeaderSize);
}

std::vector<std::string_view> headerFaults(const StripeHeader& h) {
  std::vector<std::string_view> faults;
  if (h.reserved != 0) faults.push_back(kFaultReserved);
  if ((h.flags & ~kKnownFlags) != 0) faults.push_back(kFaultUnknownFlags);
  if ((h.flags & kFlagSharp) != 0 && (h.flags & kFlagRepeat) == 0) {
    faults.push_back(kFaultSharpWithoutRepeat);
  }
  // Equal times pass, and commitNs takes no part in the check.
  if (h.captureNs > h.submitNs || h.submitNs > h.encodedNs) faults.push_back(kFaultTimeOrder);
  if (h.counter < -1 || h.counter > 0xFFFFFF) faults.push_back(kFaultCounter);
  return faults;
}

}  // namespace pelio::peers
