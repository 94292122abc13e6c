#pragma once

// The one connection to the sender process: a Unix-domain stream socket the
// agent connects to as the client. Messages out are framed as a 4-byte
// little-endian N (type byte + body), the type (LinkMsg) and the body; the
// sender's requests come back in the same framing and reach the installed
// callbacks.
//
//   auto link = StreamLink::connect(path, 1.0, [&] { return cancelled(); });
//   if (!link) return error("...");            // the link itself logs nothing
//   link->setOnClose([stop] { stop->set(); });  // before startReader
//   link->startReader();
//   link->send(LinkMsg::config, json);
//   ...
//   link->finish();                             // once, by the owner, not on wq
//
// make_shared<StreamLink>() is the socketless link: it writes nothing but
// runs every onSent as if the message had gone out, so a pipeline's delivery
// bookkeeping works without a sender.
//
// Connecting: the path must be 1..103 bytes (a longer path is refused, not
// cut, since a cut path names another socket); attempts every 100 ms until
// `timeout` has passed or `stopping()` is true. A connected peer must run as
// this process's effective user or as root (SO_PEERCRED), else no link.
//
// Threads:
// - wq() ("link.write") is the only writer of the socket and owns the
//   delivery state: the pending-frame map and onFirstFrame (wq only);
//   deliveredFrames, deliveryGeneration, bytesWritten and writeErrors change
//   only there and are atomics, readable anywhere.
// - onSent and the write-failure onClose run on wq and must not wait for wq.
// - The reader runs on a detached thread "link.read" that owns its own
//   duplicate of the socket and holds only a weak reference to the link. It
//   calls the request callbacks (and onResize) synchronously with `controls_`
//   held: they must return promptly, must not take controls (installRequests)
//   and must not wait for the reader. At the end of input, a malformed length
//   or a read error it calls onClose once (not under controls).
// - onClose may run more than once and on different threads (wq after a
//   write failure, the reader at the end, startReader's caller when the
//   duplicate fails): whoever installs it makes it idempotent and
//   non-blocking.
// - `fdLock_` guards fd_ and interruptFD_; fd_ changes only on wq after
//   construction, interruptFD_ only in finish(). `controls_` guards
//   requests_; `callbackLock_` guards onResize_ and onClose_. No callback
//   runs with fdLock_ or callbackLock_ held.
//
// Destruction: the owner calls finish() exactly once (it waits at most
// 0.3 s for wq, then interrupts a blocked write through the duplicate
// descriptor). The destructor shuts down and closes whatever finish() did
// not, without blocking (which also ends a reader still running); every
// queued write holds a strong reference, so the last reference may go on wq
// or on the reader thread.

#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>

#include "agent/flag.h"
#include "platform/core/unique_fd.h"
#include "platform/core/value.h"
#include "platform/runtime/serial_queue.h"
#include "stream/session_progress.h"

namespace pelio {

// The longest socket path that fits the address with its closing zero byte.
inline constexpr size_t kMaxLinkPathBytes = 103;
// Incoming messages longer than this end the reader.
inline constexpr uint32_t kMaxIncomingLength = 65'535;

// Whether a connected peer running as `peerUid` may be the sender of a
// process whose effective user is `ownUid`: the same user, or root.
bool linkPeerAccepted(uid_t peerUid, uid_t ownUid);

class StreamLink : public std::enable_shared_from_this<StreamLink> {
 public:
  // The sender's requests, installed together under `controls_` and called
  // from the reader thread with `controls_` held.
  struct Requests {
    std::function<void(uint8_t type, uint32_t revision, bool ok)> onStill;
    std::function<void(int64_t stripe, int64_t token)> onAck;
    std::function<void(int64_t stripe)> onRefresh;
    std::function<void(int64_t stripe)> onKey;
    std::function<void(double bitsPerSecond)> onBitrate;
  };

  // The socketless link. Own it by std::shared_ptr (send and finish need
  // shared_from_this).
  StreamLink();
  // Connects (see above); nullptr when there is no link. Blocks the caller
  // for up to `timeout` seconds plus one attempt; a timeout of 0 or less
  // makes no attempt.
  static std::shared_ptr<StreamLink> connect(const std::string& path, double timeout,
                                             std::function<bool()> stopping = {});
  ~StreamLink();
  StreamLink(const StreamLink&) = delete;
  StreamLink& operator=(const StreamLink&) = delete;

  // Queues one message (header then payload as its body; 1 + both lengths
  // must fit in 32 bits) and returns at once. onSent runs on wq once the
  // whole message was written, or at once on wq on the socketless link;
  // never after a write failure or once the link is finished.
  void send(uint8_t type, plat::Bytes header, plat::Bytes payload = {},
            std::function<void()> onSent = {});

  // Starts the reader thread; does nothing without a socket. Call once,
  // after setOnResize and setOnClose.
  void startReader();

  // Closes the socket; from any thread but wq. Idempotent.
  void finish();

  // On wq: one stripe of `frame` went out completely. When all `stripes`
  // stripes of a frame are in, deliveredFrames rises, progress is marked and
  // the first complete frame of the generation sets firstFrameDelivered and
  // runs onFirstFrame. A generation other than deliveryGeneration is ignored
  // (none: not checked). More than 16 pending frames empty the map.
  void delivered(uint32_t frame, int64_t stripe, int64_t stripes, std::optional<int64_t> generation);
  // On wq: raises deliveryGeneration and empties the pending map.
  void resetFirstFrameStripes();
  // On wq: clears firstFrameDelivered, raises deliveryGeneration, empties the
  // pending map and installs onFirstFrame; gives the new generation. The
  // pipeline calls it through boundedQueue(wq(), ...).
  int64_t resetFirstFrameDelivery(std::function<void()> onFirstFrame);

  // Replaces all request callbacks at once, under controls_.
  void installRequests(Requests requests);
  // A copy taken under controls_, so anyone may call a callback from any thread.
  Requests requests() const;
  void setOnResize(std::function<void(plat::Bytes body)> f);
  void setOnClose(std::function<void()> f);

  const plat::rt::Queue& wq() const { return wq_; }
  SessionProgress& progress() { return *progress_; }
  const std::shared_ptr<SessionProgress>& progressRef() const { return progress_; }

  int64_t bytesWritten() const { return bytesWritten_.load(std::memory_order_relaxed); }
  int64_t writeErrors() const { return writeErrors_.load(std::memory_order_relaxed); }
  int64_t deliveredFrames() const { return deliveredFrames_.load(std::memory_order_relaxed); }
  int64_t deliveryGeneration() const { return deliveryGeneration_.load(std::memory_order_relaxed); }
  // On wq: frames with some but not all stripes sent.
  size_t pendingFrames() const;
  bool discarding() const { return discarding_; }
  const Flag& firstFrameDelivered() const { return firstFrameDelivered_; }

 private:
  // Only connect() can make one: `{}` does not reach an explicit constructor.
  class SocketKey {
    explicit SocketKey() = default;
    friend class StreamLink;
  };

 public:
  // For connect() only (the key is private).
  StreamLink(SocketKey, plat::UniqueFd fd, plat::UniqueFd interruptFD);

 private:
  void write(uint8_t type, const plat::Bytes& header, const plat::Bytes& payload,
             const std::function<void()>& onSent);
  void writeFailed(int fd);
  void handle(const plat::Bytes& message);
  std::function<void()> onCloseCopy() const;
  static void readLoop(std::weak_ptr<StreamLink> weak, plat::UniqueFd fd);

  mutable std::mutex fdLock_;
  plat::UniqueFd fd_;           // guarded by fdLock_; changed on wq only
  plat::UniqueFd interruptFD_;  // guarded by fdLock_; changed in finish() only
  plat::rt::SerialQueue wq_;

  mutable std::mutex controls_;
  Requests requests_;  // guarded by controls_

  mutable std::mutex callbackLock_;
  std::function<void(plat::Bytes)> onResize_;  // guarded by callbackLock_
  std::function<void()> onClose_;              // guarded by callbackLock_

  std::shared_ptr<SessionProgress> progress_ = std::make_shared<SessionProgress>();
  std::atomic<int64_t> bytesWritten_{0};
  std::atomic<int64_t> writeErrors_{0};
  std::atomic<int64_t> deliveredFrames_{0};
  std::atomic<int64_t> deliveryGeneration_{0};
  const bool discarding_;

  std::function<void()> onFirstFrame_;                    // wq only
  std::map<uint32_t, std::set<int64_t>> firstFrameStripes_;  // wq only
  Flag firstFrameDelivered_;
};

}  // namespace pelio
