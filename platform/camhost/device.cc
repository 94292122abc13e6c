/*
 * Holds a device's identity and its streams, in the order they were added; Client selects a stream
 * by its position here.
 */
#include "platform/camhost/device.h"

#include "platform/camhost/knob_refusal.h"

namespace plat::camhost {

Device::Device(std::string localizedName, Uuid deviceID, std::optional<std::string> legacyDeviceID,
               DeviceSource& source)
    : name_(std::move(localizedName)),
      id_(deviceID),
      legacyID_(std::move(legacyDeviceID)),
      source_(source) {}

std::optional<Error> Device::addStream(std::shared_ptr<Stream> stream) {
  // Asked before the null check, so a set knob decides the error even for a null stream.
  if (auto refusal = knobRefusal("cam.addStream")) return refusal;
  if (!stream) return Error{"org.pelio.camhost", -2, "no stream"};
  streams_.push_back(std::move(stream));
  return std::nullopt;
}

}  // namespace plat::camhost
