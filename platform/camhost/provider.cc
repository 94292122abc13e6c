/*
 * Holds the devices in the order added and fixes, at construction, the queue for source calls.
 */
#include "platform/camhost/provider.h"

#include "platform/camhost/framework_queue.h"
#include "platform/camhost/knob_refusal.h"

namespace plat::camhost {

Provider::Provider(ProviderSource& source, rt::Queue clientQueue)
    : source_(source), queue_(clientQueue ? std::move(clientQueue) : frameworkQueue()) {}

std::optional<Error> Provider::addDevice(std::shared_ptr<Device> device) {
  // Runs before the null check, so a refusal wins over the "no device" error.
  if (auto refusal = knobRefusal("cam.addDevice")) return refusal;
  if (!device) return Error{"org.pelio.camhost", -2, "no device"};
  devices_.push_back(std::move(device));
  return std::nullopt;
}

}  // namespace plat::camhost
