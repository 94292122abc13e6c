#pragma once

// The three source interfaces through which the framework talks to a camera
// extension, and what it tells them about a client. Every call comes from the
// provider's client queue, or from the framework queue when the provider was
// made without one (framework_queue.h).

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/camhost/properties.h"
#include "platform/camhost/stream_format.h"

namespace plat::camhost {

// A client process of the camera.
struct ClientInfo {
  uint64_t clientID = 0;  // unique per attach, in this process
  pid_t pid = 0;
  std::optional<std::string> signingID;
  friend bool operator==(const ClientInfo&, const ClientInfo&) = default;
};

class ProviderSource {
 public:
  virtual ~ProviderSource() = default;
  virtual PropertySet availableProperties() = 0;
  virtual ProviderProperties providerProperties(const PropertySet& properties) = 0;
  // False refuses the values; the framework reports a failure to the client.
  virtual bool setProviderProperties(const ProviderProperties& properties) = 0;
  // False refuses the client.
  virtual bool connectClient(const ClientInfo& client) = 0;
  virtual void disconnectClient(const ClientInfo& client) = 0;
};

class DeviceSource {
 public:
  virtual ~DeviceSource() = default;
  virtual PropertySet availableProperties() = 0;
  virtual DeviceProperties deviceProperties(const PropertySet& properties) = 0;
  virtual bool setDeviceProperties(const DeviceProperties& properties) = 0;
};

class StreamSource {
 public:
  virtual ~StreamSource() = default;
  virtual const std::vector<StreamFormat>& formats() = 0;
  virtual PropertySet availableProperties() = 0;
  virtual StreamProperties streamProperties(const PropertySet& properties) = 0;
  virtual bool setStreamProperties(const StreamProperties& properties) = 0;
  // False keeps the client out of the streaming clients.
  virtual bool authorizedToStartStream(const ClientInfo& client) = 0;
  virtual bool startStream() = 0;
  virtual bool stopStream() = 0;
};

}  // namespace plat::camhost
