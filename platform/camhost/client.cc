/*
 * Drives one camera client against a provider's sources. The device and stream are looked up by
 * index at each use, and the source calls run synchronously on the provider's queue, with results
 * carried out through captured locals. attach() and detach() are mirror images around attached_,
 * which makes both harmless to repeat.
 */
#include "platform/camhost/client.h"

#include <atomic>

namespace plat::camhost {
namespace {

std::atomic<uint64_t> nextClientID{1};

}  // namespace

Client::Client(std::shared_ptr<Provider> provider, pid_t pid, std::optional<std::string> signingID,
               size_t deviceIndex, size_t streamIndex)
    : provider_(std::move(provider)), deviceIndex_(deviceIndex), streamIndex_(streamIndex) {
  // Relaxed order is enough because the IDs need only be distinct. The ID belongs to the object,
  // so a client that detaches and attaches again keeps it.
  info_.clientID = nextClientID.fetch_add(1, std::memory_order_relaxed);
  info_.pid = pid;
  info_.signingID = std::move(signingID);
}

Client::~Client() { detach(); }

Stream* Client::stream() const {
  if (!provider_) return nullptr;
  const auto& devices = provider_->devices();
  if (deviceIndex_ >= devices.size()) return nullptr;
  const auto& streams = devices[deviceIndex_]->streams();
  if (streamIndex_ >= streams.size()) return nullptr;
  return streams[streamIndex_].get();
}

Client::AttachResult Client::attach() {
  if (attached_) return AttachResult::alreadyAttached;
  Stream* s = stream();
  if (!s) return AttachResult::noSuchStream;
  AttachResult result = AttachResult::attached;
  provider_->queue().sync([&] {
    if (!provider_->source().connectClient(info_)) {
      result = AttachResult::refusedConnection;
      return;
    }
    if (!s->source().authorizedToStartStream(info_)) {
      // connectClient has already succeeded here, so the refusal has to be balanced with a
      // disconnect; detach() will not do it, since attached_ stays false.
      provider_->source().disconnectClient(info_);
      result = AttachResult::notAuthorized;
      return;
    }
    // The return value is the list's new size: the first client gets 1 and starts the stream, a
    // second gets 2 and joins the running one.
    if (s->addStreamingClient(info_, sink_) == 1) s->source().startStream();
  });
  attached_ = result == AttachResult::attached;
  return result;
}

void Client::detach() {
  if (!attached_) return;
  // Cleared first, so a second detach(), such as the destructor's after an explicit one, returns
  // at once.
  attached_ = false;
  // Not null here: attached_ is set only after stream() found one, and the device and stream lists
  // only grow.
  Stream* s = stream();
  provider_->queue().sync([&] {
    if (s->removeStreamingClient(info_.clientID) == 0) s->source().stopStream();
    provider_->source().disconnectClient(info_);
  });
}

ProviderProperties Client::providerProperties(const PropertySet& properties) const {
  ProviderProperties out;
  provider_->queue().sync([&] { out = provider_->source().providerProperties(properties); });
  return out;
}

DeviceProperties Client::deviceProperties(const PropertySet& properties) const {
  DeviceProperties out;
  const auto& devices = provider_->devices();
  // An index that names no device yields an empty property object, the same answer as for a
  // property the source left unset.
  if (deviceIndex_ >= devices.size()) return out;
  DeviceSource& source = devices[deviceIndex_]->source();
  provider_->queue().sync([&] { out = source.deviceProperties(properties); });
  return out;
}

StreamProperties Client::streamProperties(const PropertySet& properties) const {
  StreamProperties out;
  Stream* s = stream();
  if (!s) return out;
  provider_->queue().sync([&] { out = s->source().streamProperties(properties); });
  return out;
}

bool Client::setStreamProperties(const StreamProperties& properties) const {
  Stream* s = stream();
  if (!s) return false;
  bool ok = false;
  provider_->queue().sync([&] { ok = s->source().setStreamProperties(properties); });
  return ok;
}

std::vector<StreamFormat> Client::formats() const {
  std::vector<StreamFormat> out;
  Stream* s = stream();
  if (!s) return out;
  provider_->queue().sync([&] { out = s->source().formats(); });
  return out;
}

std::optional<int64_t> Client::activeFormatIndex() const {
  return streamProperties({Property::streamActiveFormatIndex}).activeFormatIndex;
}

bool Client::selectFormat(int64_t index) const {
  StreamProperties props;
  props.activeFormatIndex = index;
  return setStreamProperties(props);
}

}  // namespace plat::camhost
