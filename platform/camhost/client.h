#pragma once

// A camera client as a test (or the service's environment clients) drives
// it: attach, read and set properties, receive frames, detach. Each step runs
// on the provider's queue, as an application's request would, and waits for
// it.
//
// attach(): the provider source's connectClient (a refusal ends it), then the
// stream source's authorizedToStartStream (a refusal disconnects and ends
// it), then the client joins the streaming clients (observers fire), then
// startStream when it is the first. detach(): the client leaves the list,
// stopStream after the last, then disconnectClient. Dropping an attached
// client detaches it.
//
// Threads: one client is driven by one thread at a time; never from the
// provider's queue itself.

#include <sys/types.h>

#include <memory>
#include <optional>
#include <string>

#include "platform/camhost/client_sink.h"
#include "platform/camhost/properties.h"
#include "platform/camhost/provider.h"
#include "platform/camhost/sources.h"
#include "platform/camhost/stream_format.h"

namespace plat::camhost {

class Client {
 public:
  Client(std::shared_ptr<Provider> provider, pid_t pid, std::optional<std::string> signingID,
         size_t deviceIndex = 0, size_t streamIndex = 0);
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  enum class AttachResult { attached, refusedConnection, notAuthorized, noSuchStream, alreadyAttached };
  AttachResult attach();
  void detach();
  bool isAttached() const { return attached_; }

  // Direct property access, as an application reads and sets them.
  ProviderProperties providerProperties(const PropertySet& properties) const;
  DeviceProperties deviceProperties(const PropertySet& properties) const;
  StreamProperties streamProperties(const PropertySet& properties) const;
  bool setStreamProperties(const StreamProperties& properties) const;
  std::vector<StreamFormat> formats() const;
  // Shorthands for the active format index.
  std::optional<int64_t> activeFormatIndex() const;
  bool selectFormat(int64_t index) const;

  const ClientInfo& info() const { return info_; }
  ClientSink& sink() { return *sink_; }
  // The stream this client uses; nullptr when the indexes name none.
  Stream* stream() const;

 private:
  std::shared_ptr<Provider> provider_;
  size_t deviceIndex_, streamIndex_;
  ClientInfo info_;
  std::shared_ptr<ClientSink> sink_ = std::make_shared<ClientSink>();
  bool attached_ = false;
};

}  // namespace plat::camhost
