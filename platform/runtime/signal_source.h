#pragma once

// A signal source: fn runs as a block on a queue (the main queue by default)
// for each delivery of the signal; deliveries that arrive while one is
// pending may be coalesced.
//
// Linux discards a signal whose disposition is SIG_IGN before any handler or
// signalfd can see it, so a source installs a real sigaction handler
// (SA_RESTART, errno saved) that counts the delivery and writes an eventfd;
// one watcher thread reads it and posts the blocks. Once a source for a
// signal has been made, the handler stays installed for the life of the
// process: the default action never happens again, and ignoreSignal() for it
// has no effect. With no live source the delivery is counted and dropped.
//
// Sources are active from construction. Destroying one, or cancel(),
// stops its deliveries with the TimerSource rule (none starts afterwards).

#include <functional>
#include <memory>

#include "platform/runtime/queue.h"

namespace plat::rt {

class SignalSource {
 public:
  SignalSource(int signo, std::function<void()> fn);
  SignalSource(int signo, Queue queue, std::function<void()> fn);
  ~SignalSource();
  SignalSource(SignalSource&&) noexcept;
  SignalSource& operator=(SignalSource&&) noexcept;
  SignalSource(const SignalSource&) = delete;
  SignalSource& operator=(const SignalSource&) = delete;

  // Sources deliver from construction; this exists so code written for
  // sources that start suspended reads naturally. It does nothing.
  void resume() {}

  void cancel();
  int signo() const;

  // Deliveries seen for this signal since the first source for it was made
  // (test control).
  static uint64_t deliveries(int signo);

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

// SIG_IGN for signo (SIGPIPE at entry), unless a source has claimed it.
void ignoreSignal(int signo);

}  // namespace plat::rt
