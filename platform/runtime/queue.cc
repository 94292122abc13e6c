#include "platform/runtime/queue.h"

#include <cstdio>
#include <cstdlib>

#include "platform/runtime/main_loop.h"
#include "platform/runtime/queue_impl.h"
#include "platform/runtime/thread_name.h"
#include "platform/runtime/timer_impl.h"

namespace plat::rt {
namespace {

thread_local HeldQueues tHeld;

Queue::Impl& checked(const std::shared_ptr<Queue::Impl>& impl) {
  if (!impl) abortWithMessage("use of an empty queue handle");
  return *impl;
}

const Queue::Impl* mainImpl() { return mainQueue().impl().get(); }

}  // namespace

void abortWithMessage(const std::string& message) {
  std::fprintf(stderr, "plat::rt: %s\n", message.c_str());
  std::fflush(stderr);
  std::abort();
}

HeldQueues heldNow() {
  HeldQueues held = tHeld;
  if (isMainThread()) held.push_back(mainImpl());
  return held;
}

bool holds(const Queue::Impl* queue) {
  for (const Queue::Impl* q : tHeld) {
    if (q == queue) return true;
  }
  return queue == mainImpl() && isMainThread();
}

HeldScope::HeldScope(HeldQueues held) : saved_(std::move(tHeld)) { tHeld = std::move(held); }

HeldScope::HeldScope(const Queue::Impl* queue) : saved_(tHeld) { tHeld.push_back(queue); }

HeldScope::~HeldScope() { tHeld = std::move(saved_); }

const std::string* innermostHeldLabel() {
  if (tHeld.empty()) return nullptr;
  return &tHeld.back()->label();
}

void Queue::async(Block fn) const { checked(impl_).async(std::move(fn)); }

void Queue::sync(Block fn) const { checked(impl_).sync(std::move(fn)); }

void Queue::asyncAfter(std::chrono::nanoseconds delay, Block fn) const {
  checked(impl_);
  postAfter(*this, delay, std::move(fn));
}

void Queue::asyncAfter(double seconds, Block fn) const {
  // The same clamping as every other timeout in seconds.
  if (!(seconds > 0)) seconds = 0;
  if (seconds > 1e9) seconds = 1e9;
  asyncAfter(std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::duration<double>(seconds)),
             std::move(fn));
}

bool Queue::isCurrent() const { return checked(impl_).isCurrent(); }

void Queue::assertCurrent() const {
  if (!isCurrent()) abortWithMessage("must run on queue \"" + label() + "\"");
}

const std::string& Queue::label() const { return checked(impl_).label(); }

Qos Queue::qos() const { return checked(impl_).qos(); }

size_t Queue::pendingCount() const { return checked(impl_).pendingCount(); }

std::string currentQueueLabel() {
  if (const std::string* label = innermostHeldLabel()) return *label;
  if (isMainThread()) return mainQueue().label();
  return currentThreadName();
}

}  // namespace plat::rt
