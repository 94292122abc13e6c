/*
 * Runs the main loop for a lazily made singleton and posts the launch callback to the main queue
 * ahead of it. State sits in atomics, and a knob checked on entry and during the loop decides
 * whether run() comes back.
 */
#include "platform/runtime/application.h"

#include <string>

#include "platform/core/knob.h"
#include "platform/runtime/main_loop.h"
#include "platform/runtime/main_loop_internal.h"
#include "platform/runtime/queue_impl.h"

namespace plat::rt {
namespace {

constexpr char kRunReturnsKnob[] = "rt.app.runReturns";
// How often run() looks at the knob while the loop is idle.
constexpr double kKnobPollSeconds = 0.1;

std::atomic<bool> gExists{false};

// Unset and "0" both mean no; a value such as "1" means yes.
bool runReturnsRequested() {
  auto v = knob::peek(kRunReturnsKnob);
  return v && *v != "0";
}

}  // namespace

Application& Application::shared() {
  // Never destroyed: the exit may come from any thread while the loop runs.
  static Application* app = [] {
    // Relaxed is enough: the flag publishes no data, and the static's initialization is what makes
    // the object visible to other threads.
    gExists.store(true, std::memory_order_relaxed);
    return new Application;
  }();
  return *app;
}

bool Application::exists() { return gExists.load(std::memory_order_relaxed); }

ActivationPolicy Application::activationPolicy() const {
  return static_cast<ActivationPolicy>(policy_.load(std::memory_order_relaxed));
}

void Application::setActivationPolicy(ActivationPolicy policy) {
  policy_.store(static_cast<int>(policy), std::memory_order_relaxed);
}

void Application::setDelegate(ApplicationDelegate* delegate) {
  // Pairs with the acquire load in delegate(), so a thread that sees the pointer also sees the
  // delegate's earlier setup.
  delegate_.store(delegate, std::memory_order_release);
}

ApplicationDelegate* Application::delegate() const { return delegate_.load(std::memory_order_acquire); }

void Application::run() {
  if (!isMainThread()) abortWithMessage("Application::run off the main thread");
  // Checked before launched_ is touched, so a run() that returns here leaves the launch callback
  // for a later call.
  if (runReturnsRequested()) return;
  if (!launched_.exchange(true)) {
    mainQueue().async([this] {
      // The delegate is read when the block runs, so one set after posting still gets the call.
      if (ApplicationDelegate* d = delegate()) d->didFinishLaunching();
    });
  }
  running_.store(true, std::memory_order_relaxed);
  const std::function<bool()> pred = runReturnsRequested;
  for (;;) {
    LoopEnd end = serveMainLoop(&pred, kKnobPollSeconds, false);
    // A timeout only means another round; any other result ends the loop.
    if (end != LoopEnd::timeout) break;
  }
  running_.store(false, std::memory_order_relaxed);
}

bool Application::isRunning() const { return running_.load(std::memory_order_relaxed); }

}  // namespace plat::rt
