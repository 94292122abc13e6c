#pragma once

// The mapping of the shared desktop file and its lock (internal to
// platform/desktop; tests include it for fault injection).
//
// Rules for code that holds a Guard: never sleep, hang, read a knob (the
// knob store takes this same lock), call a user callback, or copy a whole
// surface. Read knobs first, then lock (or, where the change decides, use
// knobEnabledLocked).

#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/core/error.h"
#include "platform/desktop/desktop_admin.h"
#include "platform/desktop/desktop_file.h"
#include "platform/desktop/window.h"

namespace plat::desk::detail {

// Thread-safe: its fields are fixed once the store is published; the file's
// contents are guarded by the file's own mutex (Guard).
class Store {
 public:
  // The process's store, opened on first use; aborts with a message when
  // the desktop cannot be opened.
  static Store& get();
  // nullptr plus the error when the desktop cannot be opened.
  static Store* tryGet(Error* error);

  DesktopFile& file() { return *file_; }
  uint8_t* base() { return reinterpret_cast<uint8_t*>(file_); }
  const std::string& path() const { return path_; }
  // This process's slot in the processes table (-1 when the table is full).
  // A forked child inherits the store and registers itself on first use.
  int processSlot();

 private:
  Store(std::string path, DesktopFile* file) : path_(std::move(path)), file_(file) {}
  friend Store* openStore(Error* error);
  std::string path_;
  DesktopFile* file_;
  std::atomic<int> slot_{-1};
  std::atomic<pid_t> slotPid_{0};
};

// The desktop lock. Taking it applies due timed changes and, at most every
// 100 ms, sweeps dead owners. Changes made under it are published (the
// generation is bumped and waiters in every process are woken) on release.
// One thread at a time, for the length of one short change or read.
class Guard {
 public:
  explicit Guard(Store& store);
  Guard() : Guard(Store::get()) {}
  ~Guard();
  Guard(const Guard&) = delete;
  Guard& operator=(const Guard&) = delete;

  DesktopFile& file() { return store_.file(); }
  DesktopFile* operator->() { return &store_.file(); }
  Store& store() { return store_; }
  uint64_t now() const { return now_; }

  // Marks a change of anything.
  void touch() { changed_ = true; }
  // Records a display change for onReconfigure (and marks a change).
  void displayEvent(uint32_t display, uint32_t flags);
  // Runs the dead-owner sweep now, whatever the time since the last.
  void sweepNow();
  // Test control desk.windows.shuffle, for a display created, removed or
  // made main (or resized): windows of other processes than this one and
  // `sparePid` (the display's owner) move, as the window server moves
  // windows when displays come and go. At most once per Guard, so changes
  // made together never move a window back.
  void shuffleWindows(int32_t sparePid);

 private:
  void applyDue();
  void repair();
  Store& store_;
  uint64_t now_;
  bool changed_ = false;
  bool displaysChanged_ = false;
  bool shuffleAsked_ = false;
};

// Process identity as the sweep sees it.
std::optional<uint64_t> processStartTime(pid_t pid);
bool ownerAlive(int32_t pid, uint64_t startTime);
Owner selfOwner();

// A knob read by a holder of the lock, straight from the file's table (the
// knob registry would take the lock again): set and not "0", counting down
// a use like knob::enabled.
bool knobEnabledLocked(Guard& g, std::string_view name);

// Test control: takes the desktop mutex and never releases it (the caller
// then dies holding it).
void lockAndAbandon();

// The futex word operations (shared between processes: no PRIVATE flag).
void futexWake(uint32_t* word);
// Waits while *word == expected, at most timeoutNs.
void futexWait(uint32_t* word, uint32_t expected, uint64_t timeoutNs);

// Copies text into a fixed field, always NUL-terminated.
template <size_t N>
void copyText(char (&dst)[N], std::string_view src) {
  size_t n = src.size() < N - 1 ? src.size() : N - 1;
  for (size_t i = 0; i < n; ++i) dst[i] = src[i];
  for (size_t i = n; i < N; ++i) dst[i] = 0;
}
template <size_t N>
std::string fieldText(const char (&src)[N]) {
  size_t n = 0;
  while (n < N && src[n] != 0) ++n;
  return std::string(src, n);
}

// The cursor image, copied outside the lock: pinCursorImageLocked pins the
// current one (slot = this process's slot, taken before locking), then
// copyPinnedCursorImage copies and unpins it. Without a process slot the
// image is copied under the lock (a full process table only).
struct CursorImagePin {
  uint64_t offset = 0;
  uint32_t width = 0, height = 0;
  int slot = -1;
  std::vector<uint8_t> copied;  // the fallback copy
};
CursorImagePin pinCursorImageLocked(Guard& g, int slot);
std::vector<uint8_t> copyPinnedCursorImage(Store& store, CursorImagePin pin);

// Table lookups; nullptr when absent.
DisplayEntry* findDisplay(DesktopFile& f, uint32_t id);
WindowEntry* findWindow(DesktopFile& f, uint32_t number);

// Display helpers used by several services.
double displayScale(const DisplayEntry& d);
void setGridFor(DisplayEntry& d, uint64_t nowTicks);
// Removes the display now. Windows on it stay, surfaces and all (their
// owners may still draw), but show nowhere: their display becomes 0.
void removeDisplayLocked(Guard& g, DisplayEntry& d);
// The same without re-establishing the main display: for a caller that puts
// a display back in its place before anyone can look (replug).
void dropDisplayLocked(Guard& g, DisplayEntry& d);
// Re-establishes "main = the display at (0,0)" after a change that may
// have moved it: when no display sits at (0,0) every display is shifted so
// the previous main stays there.
void keepMainAtOrigin(Guard& g, uint32_t previousMain);
uint32_t mainDisplayLocked(DesktopFile& f);

// Adds a display (ids from nextDisplayId, never reused); nullptr when full.
// g is null while the file is being built (nobody to notify yet).
DisplayEntry* addDisplayLocked(Guard* g, DesktopFile& f, const admin::DisplaySpec& spec, uint64_t nowTicks);

// Makes a window with its three surface buffers; nullptr when a table or the
// arena is full. The buffers hold zeros (transparent black).
WindowEntry* createWindowLocked(DesktopFile& f, const WindowSpec& spec, Owner creator);
// Paints all three buffers of a window nobody else can see yet.
void fillWindowBuffers(uint8_t* base, const WindowEntry& w, uint32_t argb);
// Paints a fresh back buffer and publishes it (takes the lock twice; the
// paint runs outside it).
bool fillAndCommit(WindowNumber n, uint32_t argb);

// Initialises a freshly mapped or reset file from a configuration; the
// mutex and generations are kept (reset) or made (create).
// Windows to paint afterwards are returned in `fills` (number, colour).
std::optional<Error> buildFromConfig(DesktopFile& f, uint8_t* base, bool fresh, uint64_t nowTicks,
                                     std::vector<std::pair<uint32_t, uint32_t>>* fills);

}  // namespace plat::desk::detail
