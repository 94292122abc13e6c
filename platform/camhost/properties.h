#pragma once

// Property keys and property objects of the camera framework. A property
// object starts empty (made from an empty dictionary); a source fills in only
// the values it was asked for and knows, so an unknown key yields nothing.

#include <cstdint>
#include <optional>
#include <set>
#include <string>

#include "platform/clock/time_value.h"

namespace plat::camhost {

enum class Property {
  providerManufacturer,
  deviceTransportType,
  deviceModel,
  streamActiveFormatIndex,
  streamFrameDuration,
  // Keys a source does not offer; tests ask for them to see empty answers.
  streamMaxFrameDuration,
  deviceIsSuspended,
};
using PropertySet = std::set<Property>;

// Transport types are four-character codes, as 'virt' for a virtual device.
constexpr uint32_t kTransportTypeVirtual =
    (uint32_t('v') << 24) | (uint32_t('i') << 16) | (uint32_t('r') << 8) | uint32_t('t');

struct ProviderProperties {
  std::optional<std::string> manufacturer;
};

struct DeviceProperties {
  std::optional<uint32_t> transportType;
  std::optional<std::string> model;
};

struct StreamProperties {
  // May be out of range or negative when a client sets it.
  std::optional<int64_t> activeFormatIndex;
  std::optional<clock::TimeValue> frameDuration;
};

}  // namespace plat::camhost
