#pragma once

// What every capture stream of the process did, for tests: the streams in
// creation order with their display, state, configurations (creation and
// every update, with the host tick it was applied at) and calls. The
// recorder keeps the last kMaxStreams streams and the last kMaxEntries of
// each list.
//
// Call texts: "create", "addOutput", "addOutput failed", "startCapture",
// "start completed", "start failed: <text>", "stopCapture", "stopped",
// "stop failed: <text>", "updateConfiguration", "updateConfiguration failed:
// <text>", "updateContentFilter", "updateContentFilter failed: <text>",
// "stopped with error: <text>", "released", "released while running".
//
// Thread-safe.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/capture/capture_stream.h"
#include "platform/capture/stream_configuration.h"

namespace plat::cap {

struct RecordedConfiguration {
  uint64_t ticks = 0;
  StreamConfiguration config;
};

struct RecordedCall {
  uint64_t ticks = 0;
  std::string text;
};

struct RecordedStream {
  uint64_t id = 0;
  uint32_t displayID = 0;
  uint64_t createdTicks = 0;
  StreamState state = StreamState::created;
  bool released = false;
  std::vector<RecordedConfiguration> configurations;
  std::vector<RecordedCall> calls;
  std::vector<uint32_t> displays;  // the filter's display at creation and every refilter

  bool called(std::string_view text) const;
};

class Recorder {
 public:
  static constexpr size_t kMaxStreams = 256;
  static constexpr size_t kMaxEntries = 512;

  std::vector<RecordedStream> streams() const;
  std::optional<RecordedStream> stream(uint64_t id) const;
  // Streams whose state is starting or running and that are not released.
  std::vector<uint64_t> liveStreams() const;
  void clear();

  // Written by the streams.
  void created(uint64_t id, uint32_t displayID, const StreamConfiguration& config);
  void configured(uint64_t id, const StreamConfiguration& config);
  void refiltered(uint64_t id, uint32_t displayID);
  void call(uint64_t id, std::string text);
  void state(uint64_t id, StreamState state);
  void released(uint64_t id);

 private:
  // Guards streams_.
  mutable std::mutex mutex_;
  std::deque<RecordedStream> streams_;
  RecordedStream* find(uint64_t id);
};

// The process's recorder.
Recorder& recorder();

}  // namespace plat::cap
