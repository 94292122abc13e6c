#pragma once

// The application object: activation policy, delegate and the application
// loop. A background agent has no windows and no menu, so windowsCount() is 0
// and hasMainMenu() false.
//
// Main-thread object, except activationPolicy()/setActivationPolicy(), which
// are atomic and may be called from any thread.

#include <atomic>

namespace plat::rt {

enum class ActivationPolicy : int {
  regular = 0,
  accessory = 1,
  prohibited = 2,
};

class ApplicationDelegate {
 public:
  virtual ~ApplicationDelegate() = default;
  // Called once, on the main thread, after run() started the loop.
  virtual void didFinishLaunching() {}
};

class Application {
 public:
  // Made on first use, never destroyed.
  static Application& shared();
  // Whether shared() was ever called.
  static bool exists();

  ActivationPolicy activationPolicy() const;
  void setActivationPolicy(ActivationPolicy policy);

  // Not owned; it must outlive the application loop (in the products: the
  // process). May be null (no delegate).
  void setDelegate(ApplicationDelegate* delegate);
  ApplicationDelegate* delegate() const;

  // Runs the main loop; posts didFinishLaunching first (once per process).
  // Never returns, unless the knob "rt.app.runReturns" is set when run() is
  // entered or while it runs (the loop is then stopped and run() returns),
  // or MainLoop::stop() is called (tests). Main thread only.
  void run();
  bool isRunning() const;

  int windowsCount() const { return 0; }
  bool hasMainMenu() const { return false; }

 private:
  Application() = default;
  std::atomic<int> policy_{static_cast<int>(ActivationPolicy::regular)};
  std::atomic<ApplicationDelegate*> delegate_{nullptr};
  std::atomic<bool> launched_{false};
  std::atomic<bool> running_{false};
};

}  // namespace plat::rt
