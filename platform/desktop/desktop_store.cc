/*
 * Opens the desktop file, a table set that several processes map and change under one mutex stored
 * in the file itself. Store::tryGet publishes a single Store per process; openStore maps the file,
 * or has createFile build it first, and registers the process in the table. After that, work goes
 * through Guard: its constructor locks, repairs after a dead holder, applies timed changes and
 * sweeps when due, and its destructor publishes what changed and wakes waiters. The sweep
 * identifies an owner by pid plus start time, so a reused pid does not pass for the old process.
 */
#include "platform/desktop/desktop_store.h"

#include <errno.h>
#include <fcntl.h>
#include <linux/futex.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <map>
#include <mutex>
#include <string>

#include "platform/clock/clock.h"
#include "platform/core/knob.h"
#include "platform/core/unique_fd.h"
#include "platform/desktop/desktop.h"
#include "platform/desktop/reconfigure.h"
#include "platform/desktop/surface_arena.h"

namespace plat::desk {
namespace detail {

void installSharedKnobStore(Store& store);  // shared_knob_store.cc

namespace {

constexpr uint64_t kSweepIntervalNs = 100'000'000;

// The first non-empty setting wins, and an empty variable counts as unset. The last fallback
// carries the uid, so users without a runtime directory get separate files.
std::string resolvePath() {
  if (const char* p = std::getenv("PLAT_DESKTOP"); p != nullptr && *p != '\0') return p;
  if (const char* x = std::getenv("XDG_RUNTIME_DIR"); x != nullptr && *x != '\0')
    return std::string(x) + "/plat-desktop";
  return "/tmp/plat-desktop-" + std::to_string(::getuid());
}

Error openError(const std::string& path, const std::string& what) {
  return Error{"plat.desktop", kErrFailure, "desktop " + path + ": " + what};
}

// The mutex lives in the mapped file, so it must be process-shared. Being robust, it hands the
// next locker EOWNERDEAD when a holder dies, which Guard's constructor relies on to start
// repair(); a plain mutex would leave every process waiting forever.
void initMutex(pthread_mutex_t* m) {
  pthread_mutexattr_t attr;
  pthread_mutexattr_init(&attr);
  pthread_mutexattr_setpshared(&attr, PTHREAD_PROCESS_SHARED);
  pthread_mutexattr_setrobust(&attr, PTHREAD_MUTEX_ROBUST);
  pthread_mutex_init(m, &attr);
  pthread_mutexattr_destroy(&attr);
}

DesktopFile* mapFile(int fd) {
  void* p = ::mmap(nullptr, kFileBytes, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  return p == MAP_FAILED ? nullptr : static_cast<DesktopFile*>(p);
}

// Builds a complete desktop in a temporary file beside the target and links
// it in without replacing: exactly one of several racing creators wins, and
// nobody ever maps a half-initialised file.
std::optional<Error> createFile(const std::string& path) {
  std::error_code ec;
  auto dir = std::filesystem::path(path).parent_path();
  // A failure here is not reported at once: if the directory is still missing, making the
  // temporary file fails next and gives the error.
  if (!dir.empty()) std::filesystem::create_directories(dir, ec);
  // The temporary name extends the target's own path, so both lie in one directory and the final
  // rename stays within one file system.
  std::string tmp = path + ".new-XXXXXX";
  UniqueFd fd(::mkostemp(tmp.data(), O_CLOEXEC));
  if (!fd) return openError(path, std::string("cannot make a file: ") + std::strerror(errno));
  ::fchmod(fd.get(), 0600);
  if (::ftruncate(fd.get(), static_cast<off_t>(kFileBytes)) != 0) {
    ::unlink(tmp.c_str());
    return openError(path, std::string("cannot size the file: ") + std::strerror(errno));
  }
  DesktopFile* f = mapFile(fd.get());
  if (f == nullptr) {
    ::unlink(tmp.c_str());
    return openError(path, std::string("cannot map the file: ") + std::strerror(errno));
  }
  initMutex(&f->mutex);
  auto tb = clock::timebase();
  // Times in the file are raw clock ticks. The tick rate is stored with them so that openStore can
  // refuse a process whose ticks mean something else.
  f->timebaseNumer = tb.numer;
  f->timebaseDenom = tb.denom;
  f->fileBytesLow = static_cast<uint32_t>(kFileBytes);
  f->fileBytesHigh = static_cast<uint32_t>(kFileBytes >> 32);
  f->version = kLayoutVersion;
  std::vector<std::pair<uint32_t, uint32_t>> fills;
  auto err = buildFromConfig(*f, reinterpret_cast<uint8_t*>(f), true, clock::now(), &fills);
  // Painting waits until the tables are built; a number that findWindow no longer finds is passed
  // over.
  for (auto [number, argb] : fills)
    if (auto* w = findWindow(*f, number)) fillWindowBuffers(reinterpret_cast<uint8_t*>(f), *w, argb);
  if (!err) {
    if (const char* spec = std::getenv("PLAT_KNOBS"); spec != nullptr) {
      // Written straight into the table: no other process can see it yet.
      std::string_view s(spec);
      int n = 0;
      while (!s.empty() && n < kMaxKnobs) {
        auto end = s.find(';');
        auto item = s.substr(0, end);
        auto eq = item.find('=');
        // An item needs a name before its '=' that leaves room for the terminating NUL; others are
        // skipped without using up an entry. "a=1;b=;c;=x" therefore gives two knobs, a with "1"
        // and b with an empty value. An overlong value is cut by copyText, and items after the
        // first kMaxKnobs accepted are ignored.
        if (eq != std::string_view::npos && eq > 0 && eq < kKnobNameBytes) {
          copyText(f->knobs[n].name, item.substr(0, eq));
          copyText(f->knobs[n].value, item.substr(eq + 1));
          f->knobs[n].uses = -1;
          ++n;
        }
        if (end == std::string_view::npos) break;
        s.remove_prefix(end + 1);
      }
      f->knobCount = static_cast<uint32_t>(n);
    }
    // The magic goes last: a reader that sees it sees a complete file.
    std::atomic_ref<uint64_t>(f->magic).store(kMagic, std::memory_order_release);
  }
  ::munmap(f, kFileBytes);
  if (err) {
    ::unlink(tmp.c_str());
    return err;
  }
  if (::renameat2(AT_FDCWD, tmp.c_str(), AT_FDCWD, path.c_str(), RENAME_NOREPLACE) != 0) {
    // Saved first, because unlink may overwrite errno.
    int e = errno;
    ::unlink(tmp.c_str());
    // EEXIST means another creator won the race. That counts as success: this copy is dropped and
    // openStore's next attempt opens the winner's file.
    if (e != EEXIST) return openError(path, std::string("cannot link the file in: ") + std::strerror(e));
  }
  return std::nullopt;
}

std::string selfName() {
  char buf[64] = {};
  UniqueFd fd(::open("/proc/self/comm", O_RDONLY | O_CLOEXEC));
  if (fd.get() >= 0) {
    ssize_t n = ::read(fd.get(), buf, sizeof buf - 1);
    // The kernel ends the name with a newline. The buffer starts zeroed and the read leaves its
    // last byte alone, so the text is terminated even if nothing was read.
    if (n > 0 && buf[n - 1] == '\n') buf[n - 1] = 0;
  }
  return buf;
}

// Returns this process's index in the table, or -1 when it is full. The caller must hold the
// desktop lock, or two processes could claim one free entry.
int registerProcess(DesktopFile& f) {
  Owner me = selfOwner();
  int freeSlot = -1;
  for (int i = 0; i < kMaxProcesses; ++i) {
    auto& p = f.processes[i];
    // The whole table is searched before a free entry is taken, since the process's own entry may
    // lie behind a gap: with slot 0 free and this process in slot 3, the answer is 3. This makes
    // repeated registration harmless.
    if (p.pid == me.pid && p.startTime == me.startTime) return i;
    if (p.pid == 0 && freeSlot < 0) freeSlot = i;
  }
  if (freeSlot < 0) return -1;
  f.processes[freeSlot].pid = me.pid;
  f.processes[freeSlot].startTime = me.startTime;
  copyText(f.processes[freeSlot].name, selfName());
  return freeSlot;
}

// Allocated once and never freed, like the slot below, so code that runs during static destruction
// can still use it.
std::mutex& openMutex() {
  static auto* m = new std::mutex();
  return *m;
}
std::atomic<Store*>& storeSlot() {
  static auto* s = new std::atomic<Store*>(nullptr);
  return *s;
}

}  // namespace

Store* openStore(Error* error) {
  std::string path = resolvePath();
  auto fail = [&](Error e) -> Store* {
    if (error) *error = std::move(e);
    return nullptr;
  };
  // Creating the file only leads to another open, whoever won the race. The limit ends the loop
  // when the file is removed again between creation and opening.
  for (int attempt = 0; attempt < 3; ++attempt) {
    UniqueFd fd(::open(path.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW));
    if (!fd) {
      if (errno != ENOENT) return fail(openError(path, std::strerror(errno)));
      if (auto e = createFile(path)) return fail(*e);
      continue;
    }
    struct stat st {};
    // The size is checked before mapping because touching pages beyond the end of a shorter file
    // would kill the process with SIGBUS.
    if (::fstat(fd.get(), &st) != 0 || static_cast<uint64_t>(st.st_size) != kFileBytes)
      return fail(openError(path, "not a desktop file of this layout (size " +
                                      std::to_string(st.st_size) + "); remove it or run platctl init"));
    DesktopFile* f = mapFile(fd.get());
    if (f == nullptr) return fail(openError(path, std::string("cannot map: ") + std::strerror(errno)));
    if (std::atomic_ref<uint64_t>(f->magic).load(std::memory_order_acquire) != kMagic ||
        f->version != kLayoutVersion) {
      // Copied out before munmap, after which f must not be read.
      uint32_t v = f->version;
      ::munmap(f, kFileBytes);
      return fail(openError(path, "layout version " + std::to_string(v) + ", this build needs " +
                                      std::to_string(kLayoutVersion) + "; remove it or run platctl init"));
    }
    auto tb = clock::timebase();
    if (f->timebaseNumer != tb.numer || f->timebaseDenom != tb.denom) {
      std::string theirs = std::to_string(f->timebaseNumer) + "/" + std::to_string(f->timebaseDenom);
      ::munmap(f, kFileBytes);
      return fail(openError(path, "made with timebase " + theirs + ", this process runs " +
                                      std::to_string(tb.numer) + "/" + std::to_string(tb.denom)));
    }
    Store* store = new Store(path, f);  // never destroyed: used up to exit
    {
      // This scope must end before the store is returned: releasing the lock here publishes the
      // registration, and the mutex is not recursive, so a later Guard on the same thread would
      // hang.
      Guard g(*store);
      store->slot_ = registerProcess(g.file());
      store->slotPid_ = ::getpid();
      g.sweepNow();
      g.touch();
    }
    return store;
  }
  return fail(openError(path, "the file keeps disappearing"));
}

Store* Store::tryGet(Error* error) {
  // The fast path takes no lock. The second check under the mutex catches a thread that opened the
  // store while this one waited, so the process maps the file once. A failure is not remembered:
  // the next call tries again.
  if (Store* s = storeSlot().load(std::memory_order_acquire)) return s;
  std::lock_guard lock(openMutex());
  if (Store* s = storeSlot().load(std::memory_order_acquire)) return s;
  Store* s = openStore(error);
  if (s == nullptr) return nullptr;
  // Published before the knob store is installed, so that a call back into tryGet from there
  // returns on the fast path and does not lock openMutex twice.
  storeSlot().store(s, std::memory_order_release);
  installSharedKnobStore(*s);
  return s;
}

int Store::processSlot() {
  pid_t me = ::getpid();
  // The pid differs after a fork, when the inherited slot still belongs to the parent. Registering
  // takes a Guard, so call this before locking, not under the lock.
  if (slotPid_.load(std::memory_order_acquire) != me) {
    Guard g(*this);
    slot_.store(registerProcess(g.file()), std::memory_order_release);
    // The pid is stored after the slot: a thread that sees its own pid here also sees the matching
    // slot. Two threads that both get in register the same entry.
    slotPid_.store(me, std::memory_order_release);
  }
  return slot_.load(std::memory_order_acquire);
}

Store& Store::get() {
  Error e;
  Store* s = tryGet(&e);
  if (s == nullptr) {
    std::fprintf(stderr, "fatal: %s\n", e.text.c_str());
    std::abort();
  }
  return *s;
}

Guard::Guard(Store& store) : store_(store) {
  int rc = pthread_mutex_lock(&store_.file().mutex);
  if (rc == EOWNERDEAD) {
    // Without this call the unlock would leave the mutex permanently unusable, and later lockers
    // would get an error and abort.
    pthread_mutex_consistent(&store_.file().mutex);
    repair();
  } else if (rc != 0) {
    std::fprintf(stderr, "fatal: desktop lock failed: %s\n", std::strerror(rc));
    std::abort();
  }
  // Read after the lock is held, so time spent waiting is counted, and one instant serves for
  // everything done under this Guard.
  now_ = clock::now();
  applyDue();
  uint64_t last = file().lastSweepTicks;
  // A stored time ahead of now would make the unsigned difference meaningless, so it triggers a
  // sweep at once.
  if (now_ < last || clock::ticksToNs(now_ - last) >= kSweepIntervalNs) sweepNow();
}

Guard::~Guard() {
  auto& f = file();
  if (displaysChanged_) std::atomic_ref<uint64_t>(f.displayGeneration).fetch_add(1, std::memory_order_release);
  if (changed_) {
    std::atomic_ref<uint64_t>(f.generation).fetch_add(1, std::memory_order_release);
    // The word changes before the wake-up, so a waiter still comparing the old value returns at
    // once and misses nothing.
    std::atomic_ref<uint32_t>(f.futexWord).fetch_add(1, std::memory_order_release);
  }
  pthread_mutex_unlock(&f.mutex);
  // Waking after the unlock spares the woken threads from running straight into a held mutex. The
  // mapping outlives the Guard because the Store is never destroyed.
  if (changed_) futexWake(&f.futexWord);
}

void Guard::displayEvent(uint32_t display, uint32_t flags) {
  auto& f = file();
  // The destructor raises displayGeneration once per Guard, so events recorded together share a
  // number: at generation 7, two events both carry 8, and the release makes the counter 8.
  uint64_t gen = std::atomic_ref<uint64_t>(f.displayGeneration).load(std::memory_order_relaxed) + 1;
  // The ring overwrites its oldest entry once changeCount passes kChangeRing.
  auto& ev = f.changes[f.changeCount % kChangeRing];
  ev.generation = gen;
  ev.display = display;
  ev.flags = flags;
  ++f.changeCount;
  changed_ = true;
  displaysChanged_ = true;
}

void Guard::applyDue() {
  auto& f = file();
  for (auto& d : f.displays) {
    if (d.id == 0) continue;
    if (d.pending >= 0 && d.pendingTick != 0 && now_ >= d.pendingTick) {
      // pending is an index into the mode table. One that is out of range is dropped without an
      // event, and the request is cleared either way so that it fires once.
      if (d.pending < static_cast<int32_t>(d.modeCount)) {
        d.current = d.pending;
        ++d.modeChanges;
        setGridFor(d, now_);
        displayEvent(d.id, kReconfigureMode);
      }
      d.pending = -1;
      d.pendingTick = 0;
    }
    if (d.removeTick != 0 && now_ >= d.removeTick) removeDisplayLocked(*this, d);
  }
}

namespace {

void undoChange(Guard& g, const UndoEntry& u) {
  auto* d = findDisplay(g.file(), u.display);
  if (d == nullptr) return;
  // Undo only what nobody has changed since.
  if (u.hasOrigin && d->originX == u.newX && d->originY == u.newY) {
    d->originX = u.oldX;
    d->originY = u.oldY;
    g.displayEvent(d->id, kReconfigureMoved);
  }
  // current is an index while the undo entry holds mode ids, so the old mode is looked up by id.
  // If the display no longer has it, the current mode stays.
  if (u.hasMode && d->current >= 0 && d->modes[d->current].ioModeID == u.newModeID) {
    for (uint32_t i = 0; i < d->modeCount; ++i) {
      if (d->modes[i].ioModeID == u.oldModeID) {
        d->current = static_cast<int32_t>(i);
        ++d->modeChanges;
        setGridFor(*d, g.now());
        g.displayEvent(d->id, kReconfigureMode);
        break;
      }
    }
  }
}

}  // namespace

void Guard::sweepNow() {
  auto& f = file();
  f.lastSweepTicks = now_;
  // Process slots first: their pins go with them.
  for (int i = 0; i < kMaxProcesses; ++i) {
    auto& p = f.processes[i];
    if (p.pid == 0 || ownerAlive(p.pid, p.startTime)) continue;
    // Pins are indexed by process slot, so they are cleared before the entry is freed; otherwise
    // the next process to take slot i would inherit them.
    for (auto& w : f.windows) {
      for (auto& pins : w.pins) pins[i] = 0;
      w.drawers[i] = 0;
    }
    f.cursor.imagePins[i] = 0;
    dropRetiredPins(f, store_.base(), i);
    p = ProcessEntry{};
    touch();
  }
  // Each owner is looked up in /proc once per sweep, however many entries it has.
  std::map<std::pair<int32_t, uint64_t>, bool> verdicts;
  auto dead = [&verdicts](const Owner& o) {
    if (o.pid == 0) return false;
    auto [it, fresh] = verdicts.try_emplace({o.pid, o.startTime}, false);
    if (fresh) it->second = !ownerAlive(o.pid, o.startTime);
    return it->second;
  };
  for (auto& d : f.displays) {
    if (d.id == 0 || !dead(d.owner)) continue;
    d.owner = Owner{};
    // A removal already scheduled keeps its time, and a delay of UINT64_MAX means the display
    // stays. With a delay of 0, removeTick equals now_ and the loop at the end of this same sweep
    // removes the display.
    if (!d.released) {
      d.released = 1;
      if (d.removeDelayTicks != UINT64_MAX && d.removeTick == 0) d.removeTick = now_ + d.removeDelayTicks;
    }
    touch();
  }
  for (auto& w : f.windows) {
    if (w.number == 0 || !dead(w.creator)) continue;
    freeWindowSurfaces(f, store_.base(), w);
    w = WindowEntry{};
    touch();
  }
  for (auto& a : f.assertions) {
    if (a.id == 0 || a.releasedTicks != 0 || !dead(a.owner)) continue;
    a.releasedTicks = now_;
    touch();
  }
  // A dead process's changes are undone together, then the main rule once.
  uint32_t previousMain = mainDisplayLocked(f);
  bool undone = false;
  for (auto& u : f.undo) {
    if (u.owner.pid == 0 || !dead(u.owner)) continue;
    undoChange(*this, u);
    u = UndoEntry{};
    undone = true;
    touch();
  }
  if (undone) keepMainAtOrigin(*this, previousMain);
  // Removal delays that ran out during the sweep.
  for (auto& d : f.displays)
    if (d.id != 0 && d.removeTick != 0 && now_ >= d.removeTick) removeDisplayLocked(*this, d);
}

void Guard::shuffleWindows(int32_t sparePid) {
  if (shuffleAsked_) return;
  // Set before the knob is read, because reading it can use up a count: one Guard spends at most
  // one use.
  shuffleAsked_ = true;
  if (!knobEnabledLocked(*this, "desk.windows.shuffle")) return;
  int32_t me = selfOwner().pid;
  for (auto& w : file().windows) {
    if (w.number == 0 || w.ownerPid == me || (sparePid != 0 && w.ownerPid == sparePid)) continue;
    // A window at (10, 20) lands at (47, 43). A sparePid of 0 spares no further process.
    w.x += 37;
    w.y += 23;
  }
  touch();
}

void Guard::repair() {
  // The previous holder died inside a change. Everything it could have left
  // half done is recomputed from the tables: the knob count, the arena
  // bitmap, and the dead processes' leftovers (sweep runs next).
  auto& f = file();
  uint32_t knobs = 0;
  for (auto& k : f.knobs) {
    k.name[kKnobNameBytes - 1] = 0;
    k.value[kKnobValueBytes - 1] = 0;
    if (k.name[0] != 0) ++knobs;
  }
  std::atomic_ref<uint32_t>(f.knobCount).store(knobs, std::memory_order_release);
  rebuildArenaBitmap(f);
  // Zero makes the interval check in the constructor see a long-past sweep, so one follows this
  // repair.
  f.lastSweepTicks = 0;
  changed_ = true;
  displaysChanged_ = true;
}

std::optional<uint64_t> processStartTime(pid_t pid) {
  char path[64];
  std::snprintf(path, sizeof path, "/proc/%d/stat", static_cast<int>(pid));
  UniqueFd fd(::open(path, O_RDONLY | O_CLOEXEC));
  if (!fd) return std::nullopt;
  char buf[1024];
  ssize_t n = ::read(fd.get(), buf, sizeof buf - 1);
  if (n <= 0) return std::nullopt;
  buf[n] = 0;
  // The command name may hold spaces and parentheses: fields restart after the last ')'.
  char* p = std::strrchr(buf, ')');
  if (p == nullptr) return std::nullopt;
  ++p;
  // Field 3 (state) is the first after the name; a zombie counts as gone.
  int field = 2;
  uint64_t start = 0;
  char* save = nullptr;
  for (char* tok = strtok_r(p, " ", &save); tok != nullptr; tok = strtok_r(nullptr, " ", &save)) {
    ++field;
    if (field == 3 && (tok[0] == 'Z' || tok[0] == 'X')) return std::nullopt;
    if (field == 22) {
      start = std::strtoull(tok, nullptr, 10);
      return start;
    }
  }
  return std::nullopt;
}

bool ownerAlive(int32_t pid, uint64_t startTime) {
  // No real owner has such a pid, and kill would address a process group, so these entries are
  // left to stand.
  if (pid <= 0) return true;
  // Only ESRCH proves the process gone; a refusal for lack of permission still means it exists.
  // The start time then tells a reused pid from the original.
  if (::kill(pid, 0) != 0 && errno == ESRCH) return false;
  auto start = processStartTime(pid);
  return start && *start == startTime;
}

Owner selfOwner() {
  static const Owner me = [] {
    Owner o{static_cast<int32_t>(::getpid()), processStartTime(::getpid()).value_or(0)};
    return o;
  }();
  // After fork the child is another process: recompute.
  if (me.pid != ::getpid()) return Owner{static_cast<int32_t>(::getpid()), processStartTime(::getpid()).value_or(0)};
  return me;
}

void lockAndAbandon() { pthread_mutex_lock(&Store::get().file().mutex); }

void futexWake(uint32_t* word) {
  ::syscall(SYS_futex, word, FUTEX_WAKE, INT32_MAX, nullptr, nullptr, 0);
}

// Returns nothing about why it ended: a wake-up, a changed word, a timeout or a signal look alike,
// so callers must check their condition again. A timeout of 1,500,000,000 ns splits into 1 s and
// 500,000,000 ns.
void futexWait(uint32_t* word, uint32_t expected, uint64_t timeoutNs) {
  struct timespec ts;
  ts.tv_sec = static_cast<time_t>(timeoutNs / 1'000'000'000);
  ts.tv_nsec = static_cast<long>(timeoutNs % 1'000'000'000);
  ::syscall(SYS_futex, word, FUTEX_WAIT, expected, &ts, nullptr, 0);
}

}  // namespace detail

std::string desktopPath() {
  // An open store reports the path it was opened with, even if the environment has changed since.
  if (auto* s = detail::storeSlot().load(std::memory_order_acquire)) return s->path();
  return detail::resolvePath();
}

std::optional<Error> openDesktop() {
  Error e;
  if (detail::Store::tryGet(&e) == nullptr) return e;
  return std::nullopt;
}

bool desktopIsOpen() { return detail::storeSlot().load(std::memory_order_acquire) != nullptr; }

}  // namespace plat::desk
