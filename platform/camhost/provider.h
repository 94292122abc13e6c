#pragma once

// The provider: the root object a camera extension hands to the service.
//
// Threads: made and filled during start-up; afterwards only read. queue() is
// where every source call runs.

#include <memory>
#include <optional>
#include <vector>

#include "platform/camhost/device.h"
#include "platform/camhost/sources.h"
#include "platform/core/error.h"
#include "platform/runtime/queue.h"

namespace plat::camhost {

class Provider {
 public:
  // The source must outlive the provider (it owns it). Without a client
  // queue, source calls run on frameworkQueue().
  explicit Provider(ProviderSource& source, rt::Queue clientQueue = {});

  // Knob cam.addDevice=fail:<text> refuses with that text.
  std::optional<Error> addDevice(std::shared_ptr<Device> device);

  ProviderSource& source() const { return source_; }
  const std::vector<std::shared_ptr<Device>>& devices() const { return devices_; }
  const rt::Queue& queue() const { return queue_; }

 private:
  ProviderSource& source_;
  rt::Queue queue_;
  std::vector<std::shared_ptr<Device>> devices_;
};

}  // namespace plat::camhost
