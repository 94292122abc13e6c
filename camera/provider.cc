/*
 * Builds the provider, device and stream objects that the framework calls into and connects them
 * to one shared Engine. Construction runs from the provider down: it makes the device source,
 * which creates the engine and then the stream source on it, and an error from addStream or
 * addDevice ends the process. After that, start, stop and format requests go from the stream
 * source to the engine, while samples travel back through the output callback to the stream.
 */
#include "camera/provider.h"

#include <cstdio>
#include <cstdlib>

#include "camera/log.h"
#include "platform/media/format_description.h"

namespace pelio::camera {

namespace camhost = plat::camhost;

namespace {

[[noreturn]] void fatal(const std::string& message) {
  std::fprintf(stderr, "PelioCameraExtension/Provider: Fatal error: %s\n", message.c_str());
  std::abort();
}

// The identifiers are constants of the program, so one that does not parse ends the process at its
// first use.
camhost::Uuid parseOrDie(const char* text) {
  auto id = camhost::Uuid::parse(text);
  if (!id) fatal(std::string("bad identifier ") + text);
  return *id;
}

constexpr plat::clock::TimeValue frameDuration() {
  return plat::clock::TimeValue::make(1, Engine::fps);
}

}  // namespace

Engine::Client engineClient(const camhost::ClientInfo& client) {
  return {static_cast<int32_t>(client.pid),
          client.signingID ? *client.signingID : "pid " + std::to_string(client.pid)};
}

// Stream source.

PelioStreamSource::PelioStreamSource(std::shared_ptr<Engine> engine) : engine_(std::move(engine)) {
  plat::clock::TimeValue d = frameDuration();
  // The order of Engine::formats must be kept, because the active format index is exchanged with
  // the engine as it stands. The same d fills both duration fields of each entry.
  for (const Engine::Format& f : Engine::formats) {
    auto format = std::make_shared<const plat::media::FormatDescription>(
        plat::media::kPixelFormat420v, plat::media::VideoDimensions{f.width, f.height},
        std::vector<plat::Bytes>{}, 0);
    formats_.push_back(camhost::StreamFormat{format, d, d, std::nullopt});
  }
  // formats_ is filled before the stream receives *this, so the list is complete if formats() is
  // called from here on.
  stream_ = std::make_shared<camhost::Stream>(kCameraName, PelioDeviceSource::streamID(),
                                              camhost::StreamDirection::source,
                                              camhost::ClockType::hostTime, *this);
  std::weak_ptr<camhost::Stream> weakStream = stream_;
  std::weak_ptr<Engine> weakEngine = engine_;
  // The stream and engine are held weakly so the observation keeps neither
  // alive; once they are gone the handler does nothing.
  clientsObservation_ = stream_->observeStreamingClients([weakStream, weakEngine] {
    auto stream = weakStream.lock();
    auto engine = weakEngine.lock();
    if (!stream || !engine) return;
    // The handler sends the full current list rather than the change, so an empty list tells the
    // engine that nobody is streaming.
    std::vector<Engine::Client> clients;
    for (const auto& c : stream->streamingClients()) clients.push_back(engineClient(c));
    engine->clientsChanged(std::move(clients));
  });
}

const std::vector<camhost::StreamFormat>& PelioStreamSource::formats() { return formats_; }

camhost::PropertySet PelioStreamSource::availableProperties() {
  return {camhost::Property::streamActiveFormatIndex, camhost::Property::streamFrameDuration};
}

camhost::StreamProperties PelioStreamSource::streamProperties(const camhost::PropertySet& properties) {
  camhost::StreamProperties out;
  // Only the requested properties are filled in; the format index comes from the engine, the
  // duration is constant.
  if (properties.count(camhost::Property::streamActiveFormatIndex)) {
    out.activeFormatIndex = engine_->currentFormat();
  }
  if (properties.count(camhost::Property::streamFrameDuration)) out.frameDuration = frameDuration();
  return out;
}

bool PelioStreamSource::setStreamProperties(const camhost::StreamProperties& properties) {
  // Only the format index is acted upon. A frame duration in the request has no effect, and the
  // call still reports success.
  if (properties.activeFormatIndex) engine_->setFormat(*properties.activeFormatIndex);
  return true;
}

bool PelioStreamSource::authorizedToStartStream(const camhost::ClientInfo& client) {
  // Every client may start the stream; the request is only logged, with a question mark when there
  // is no signing identifier.
  providerLog().info("start requested by %s (pid %d)",
                     client.signingID ? client.signingID->c_str() : "?",
                     static_cast<int>(client.pid));
  return true;
}

bool PelioStreamSource::startStream() {
  engine_->start();
  return true;
}

bool PelioStreamSource::stopStream() {
  engine_->stop();
  return true;
}

// Device source.

const camhost::Uuid& PelioDeviceSource::deviceID() {
  // Parsed once, on the first call; later calls return the same object.
  static const camhost::Uuid id = parseOrDie(kDeviceIDText);
  return id;
}

const camhost::Uuid& PelioDeviceSource::streamID() {
  static const camhost::Uuid id = parseOrDie(kStreamIDText);
  return id;
}

PelioDeviceSource::PelioDeviceSource(uint16_t port) : engine_(Engine::create(port)) {
  device_ = std::make_shared<camhost::Device>(kCameraName, deviceID(), std::nullopt, *this);
  streamSource_ = std::make_unique<PelioStreamSource>(engine_);
  if (auto error = device_->addStream(streamSource_->stream())) {
    fatal("addStream: " + error->description());
  }
  // Held weakly, since the engine keeps this callback: a strong reference would make the engine
  // hold the stream alive. Samples that arrive after the stream is gone are dropped.
  std::weak_ptr<camhost::Stream> weakStream = streamSource_->stream();
  engine_->setOutput([weakStream](const plat::media::SampleBufferRef& sample, uint64_t hostNs) {
    if (auto stream = weakStream.lock()) stream->sendSampleBuffer(sample, 0, hostNs);
  });
}

camhost::PropertySet PelioDeviceSource::availableProperties() {
  return {camhost::Property::deviceTransportType, camhost::Property::deviceModel};
}

camhost::DeviceProperties PelioDeviceSource::deviceProperties(const camhost::PropertySet& properties) {
  camhost::DeviceProperties out;
  if (properties.count(camhost::Property::deviceTransportType)) {
    out.transportType = camhost::kTransportTypeVirtual;
  }
  if (properties.count(camhost::Property::deviceModel)) out.model = kCameraName;
  return out;
}

bool PelioDeviceSource::setDeviceProperties(const camhost::DeviceProperties&) { return true; }

// Provider source.

PelioProviderSource::PelioProviderSource(plat::rt::Queue clientQueue, uint16_t port) {
  // The provider is made first because addDevice needs it, and the device source is complete,
  // stream included, before it is handed over.
  provider_ = std::make_shared<camhost::Provider>(*this, std::move(clientQueue));
  deviceSource_ = std::make_unique<PelioDeviceSource>(port);
  if (auto error = provider_->addDevice(deviceSource_->device())) {
    fatal("addDevice: " + error->description());
  }
}

camhost::PropertySet PelioProviderSource::availableProperties() {
  return {camhost::Property::providerManufacturer};
}

camhost::ProviderProperties PelioProviderSource::providerProperties(
    const camhost::PropertySet& properties) {
  camhost::ProviderProperties out;
  if (properties.count(camhost::Property::providerManufacturer)) out.manufacturer = kManufacturer;
  return out;
}

bool PelioProviderSource::setProviderProperties(const camhost::ProviderProperties&) { return true; }

// Clients are neither filtered nor tracked here; the engine learns of those that stream through
// the stream source's observation.
bool PelioProviderSource::connectClient(const camhost::ClientInfo&) { return true; }

void PelioProviderSource::disconnectClient(const camhost::ClientInfo&) {}

std::unique_ptr<PelioProviderSource> makeProvider(uint16_t port) {
  return std::make_unique<PelioProviderSource>(plat::rt::Queue{}, port);
}

}  // namespace pelio::camera
