#pragma once

// The camera as the framework sees it: the provider, device and stream
// sources of "Pelio Camera", with its fixed names, identifiers, two formats
// and frame duration, and the hand-over of start, stop, format changes and
// client lists to the frame engine.
//
// Threads: the framework calls every source operation on its own queue; the
// client-list observation runs where the framework changes the list. The
// sources' fields are set during construction and only read afterwards.

#include <memory>
#include <vector>

#include "camera/engine.h"
#include "platform/camhost/device.h"
#include "platform/camhost/provider.h"
#include "platform/camhost/sources.h"
#include "platform/camhost/stream.h"
#include "platform/camhost/uuid.h"
#include "platform/runtime/queue.h"

namespace pelio::camera {

inline constexpr const char* kManufacturer = "Pelio";
inline constexpr const char* kCameraName = "Pelio Camera";
inline constexpr const char* kDeviceIDText = "3F7C2D10-58B4-4E27-A1C9-2D5E8B0F4A61";
inline constexpr const char* kStreamIDText = "3F7C2D10-58B4-4E27-A1C9-2D5E8B0F4A62";

class PelioStreamSource : public plat::camhost::StreamSource {
 public:
  explicit PelioStreamSource(std::shared_ptr<Engine> engine);

  const std::vector<plat::camhost::StreamFormat>& formats() override;
  plat::camhost::PropertySet availableProperties() override;
  plat::camhost::StreamProperties streamProperties(const plat::camhost::PropertySet& properties) override;
  bool setStreamProperties(const plat::camhost::StreamProperties& properties) override;
  bool authorizedToStartStream(const plat::camhost::ClientInfo& client) override;
  bool startStream() override;
  bool stopStream() override;

  const std::shared_ptr<plat::camhost::Stream>& stream() const { return stream_; }

 private:
  std::shared_ptr<plat::camhost::Stream> stream_;
  std::vector<plat::camhost::StreamFormat> formats_;
  std::shared_ptr<Engine> engine_;
  plat::camhost::Observation clientsObservation_;
};

class PelioDeviceSource : public plat::camhost::DeviceSource {
 public:
  static const plat::camhost::Uuid& deviceID();
  static const plat::camhost::Uuid& streamID();

  // Makes the engine (and with it the host feed) on `port`.
  explicit PelioDeviceSource(uint16_t port = Wire::port);

  plat::camhost::PropertySet availableProperties() override;
  plat::camhost::DeviceProperties deviceProperties(const plat::camhost::PropertySet& properties) override;
  bool setDeviceProperties(const plat::camhost::DeviceProperties& properties) override;

  const std::shared_ptr<plat::camhost::Device>& device() const { return device_; }
  const std::shared_ptr<Engine>& engine() const { return engine_; }

 private:
  std::shared_ptr<plat::camhost::Device> device_;
  std::unique_ptr<PelioStreamSource> streamSource_;
  std::shared_ptr<Engine> engine_;
};

class PelioProviderSource : public plat::camhost::ProviderSource {
 public:
  // Without a client queue the framework calls the sources on its own.
  explicit PelioProviderSource(plat::rt::Queue clientQueue, uint16_t port = Wire::port);

  plat::camhost::PropertySet availableProperties() override;
  plat::camhost::ProviderProperties providerProperties(const plat::camhost::PropertySet& properties) override;
  bool setProviderProperties(const plat::camhost::ProviderProperties& properties) override;
  bool connectClient(const plat::camhost::ClientInfo& client) override;
  void disconnectClient(const plat::camhost::ClientInfo& client) override;

  const std::shared_ptr<plat::camhost::Provider>& provider() const { return provider_; }
  PelioDeviceSource& deviceSource() const { return *deviceSource_; }

 private:
  std::shared_ptr<plat::camhost::Provider> provider_;
  std::unique_ptr<PelioDeviceSource> deviceSource_;
};

// The client's entry in the engine's list: its signing identifier, or
// "pid " and its process id.
Engine::Client engineClient(const plat::camhost::ClientInfo& client);

// The provider source as the program makes it: no client queue.
std::unique_ptr<PelioProviderSource> makeProvider(uint16_t port = Wire::port);

}  // namespace pelio::camera
