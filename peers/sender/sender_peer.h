#pragma once

// The sender's side of the stream link, as a stand-in for the real sender:
// it listens on a Unix-domain stream socket, accepts the agent's one
// connection, reads everything the agent sends, checks every stripe header
// and decodes every stripe, answers still pictures, sends requests and
// breaks the link on cue, and sums it all up when the link ends.
//
//   SenderPeer peer(options);                 // binds and listens
//   if (!peer.listening()) fail(peer.error());
//   Summary summary = peer.run();             // until the agent closes or time is up
//
// The listening socket's file is removed once the connection is accepted
// (the agent never reconnects) and, at the latest, when the peer goes.
//
// Threads: construction, run() and destruction on one thread (run() once);
// run() starts one decode worker per stripe index and joins them before it
// returns, so the summary is complete and owned by the caller.

#include <sys/types.h>

#include <array>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "peers/sender/frame_assembler.h"
#include "peers/sender/frame_reader.h"
#include "peers/sender/link_config.h"
#include "peers/sender/sender_options.h"
#include "peers/sender/stream_expectation.h"
#include "peers/sender/stripe_sequence.h"
#include "peers/sender/summary.h"
#include "platform/core/unique_fd.h"

namespace pelio::peers {

class DecodeWorker;

// Host nanoseconds as the agent stamps them: CLOCK_MONOTONIC plus the
// platform clock's fixed origin, so arrival times compare with captureNs.
uint64_t hostNowNs();

class SenderPeer {
 public:
  explicit SenderPeer(SenderOptions options);
  ~SenderPeer();
  SenderPeer(const SenderPeer&) = delete;
  SenderPeer& operator=(const SenderPeer&) = delete;

  bool listening() const { return listener_.get() >= 0; }
  const std::string& error() const { return error_; }

  Summary run();

 private:
  bool listen();
  void removeSocketFile();
  bool accept();
  void loop();
  void fireCue(const Cue& cue);
  void handle(LinkMessage& m);
  void handleStripe(LinkMessage& m);
  void handleConfig(const LinkMessage& m);
  void handleCursor(const LinkMessage& m);
  void handleStillFrame(const LinkMessage& m);
  void closeFrame(const std::optional<ClosedFrame>& frame);
  void answerRequests(const StripeHeader& h, uint64_t arrivalNs);
  // Writes one message to the agent; false when the write failed.
  bool sendRequest(const plat::Bytes& message);
  void record(const Cue& cue, uint8_t type, std::optional<uint8_t> stripe, std::string answerKey);
  size_t stripeCount() const;
  double secondsSinceAccept(uint64_t ns) const;
  DecodeWorker& worker(uint8_t stripe);
  void finishWorkers();

  const SenderOptions options_;
  std::string error_;
  plat::UniqueFd listener_;
  std::optional<std::pair<dev_t, ino_t>> socketFile_;  // the file bind() made
  plat::UniqueFd conn_;

  Summary summary_;
  uint64_t acceptedNs_ = 0;
  FrameReader reader_;
  bool reading_ = true;
  bool malformedSent_ = false;
  bool ended_ = false;
  std::optional<LinkConfig> config_;
  StripeSequence sequence_;
  std::array<int64_t, kMaxStripes> latestToken_{};
  std::array<bool, kMaxStripes> tokenSeen_{};
  std::optional<StreamExpectation> expectation_;  // with --expect
  std::unique_ptr<FrameAssembler> assembler_;
  std::array<std::unique_ptr<DecodeWorker>, kMaxStripes> workers_;
};

}  // namespace pelio::peers
