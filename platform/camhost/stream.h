#pragma once

// A stream of a camera device: it hands the extension's samples to every
// streaming client and keeps the list of streaming clients, which the
// extension observes.
//
// Threads: sendSampleBuffer() may be called from any thread (the extension's
// engine queue) and never waits on the framework queue; the client list and
// the observers are guarded by the stream's mutex, which is never held while
// an observer or a sink runs. Observers run on the thread that changed the
// list (the framework queue), or on the framework's observer queue under the
// knob cam.observerThread=other.

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/camhost/sources.h"
#include "platform/camhost/uuid.h"
#include "platform/media/sample_buffer.h"

namespace plat::camhost {

class ClientSink;

enum class StreamDirection { source, sink };
enum class ClockType { hostTime, linkedCoreAudioDevice, custom };

// Keeps an observer registered while it lives.
class Observation {
 public:
  Observation() = default;
  Observation(Observation&&) = default;
  Observation& operator=(Observation&&) = default;
  ~Observation();
  void invalidate();

 private:
  friend class Stream;
  struct Link;
  std::shared_ptr<Link> link_;
};

class Stream {
 public:
  // The source must outlive the stream (it owns it).
  Stream(std::string localizedName, Uuid streamID, StreamDirection direction, ClockType clock,
         StreamSource& source);
  ~Stream();
  Stream(const Stream&) = delete;
  Stream& operator=(const Stream&) = delete;

  const std::string& localizedName() const { return name_; }
  const Uuid& streamID() const { return id_; }
  StreamDirection direction() const { return direction_; }
  ClockType clockType() const { return clock_; }
  StreamSource& source() const { return source_; }

  // Delivers the sample to every streaming client's sink, with the host time
  // of the picture in nanoseconds.
  void sendSampleBuffer(const media::SampleBufferRef& sample, uint32_t discontinuity,
                        uint64_t hostTimeNs);

  // The current list, in the order the clients joined.
  std::vector<ClientInfo> streamingClients() const;

  // The handler runs after each change of streamingClients().
  Observation observeStreamingClients(std::function<void()> handler);

  // Framework side: a client joins or leaves the list (observers run
  // afterwards). Returns the list's new size.
  size_t addStreamingClient(const ClientInfo& client, std::shared_ptr<ClientSink> sink);
  size_t removeStreamingClient(uint64_t clientID);

 private:
  struct Member {
    ClientInfo info;
    std::shared_ptr<ClientSink> sink;
  };
  void notifyObservers();

  std::string name_;
  Uuid id_;
  StreamDirection direction_;
  ClockType clock_;
  StreamSource& source_;

  mutable std::mutex mutex_;  // guards members_ and observers_
  std::vector<Member> members_;
  std::vector<std::weak_ptr<Observation::Link>> observers_;
};

}  // namespace plat::camhost
