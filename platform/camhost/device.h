#pragma once

// A camera device: a name, identifiers and its streams.
//
// Threads: made and filled during start-up; afterwards only read.

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/camhost/sources.h"
#include "platform/camhost/stream.h"
#include "platform/camhost/uuid.h"
#include "platform/core/error.h"

namespace plat::camhost {

class Device {
 public:
  // The source must outlive the device (it owns it).
  Device(std::string localizedName, Uuid deviceID, std::optional<std::string> legacyDeviceID,
         DeviceSource& source);

  // Knob cam.addStream=fail:<text> refuses with that text.
  std::optional<Error> addStream(std::shared_ptr<Stream> stream);

  const std::string& localizedName() const { return name_; }
  const Uuid& deviceID() const { return id_; }
  const std::optional<std::string>& legacyDeviceID() const { return legacyID_; }
  DeviceSource& source() const { return source_; }
  const std::vector<std::shared_ptr<Stream>>& streams() const { return streams_; }

 private:
  std::string name_;
  Uuid id_;
  std::optional<std::string> legacyID_;
  DeviceSource& source_;
  std::vector<std::shared_ptr<Stream>> streams_;
};

}  // namespace plat::camhost
