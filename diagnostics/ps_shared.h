#pragma once

// The motion helper's shared-memory file "motion.shm": its layout, the slot
// rules of its two rings and the order in which each side publishes what
// it writes. The agent creates the file and writes magic, version and the
// control word; the helper writes everything else.
//
//   PSShared* shm = mapped base of the 3,674,112-byte file;
//   storeControl(*shm, kPSControlMove);
//   uint64_t f = loadFrameCount(*shm);
//   for (uint64_t c = firstPresentCounter(f); c != 0 && c <= f; ++c)
//     if (auto r = readFrameRecord(*shm, c)) use(*r);
//
// This header is the whole of it, with no source file and nothing but the
// standard library behind it: the agent's diagnostics and the helper
// stand-in (a separate program that must not link the agent) both include
// it, so both sides share one definition of every offset and order.
//
// Threads and processes: two processes map the file at once. Every access
// to a field the other side may write goes through std::atomic_ref (a plain
// access would be a data race): the counts, control and ready with
// acquire/release as the protocol says, ring entries with release stores
// and acquire loads (so each carries the order the protocol needs, with no
// fence, which TSan cannot follow), the geometry relaxed behind ready. A
// frame record is read like a seqlock: the writer clears its counter, then
// writes the fields and stores the counter with release; the reader checks
// the counter before and after copying, so a record being overwritten is
// skipped instead of read torn. Refresh entries carry no tag: the reader
// re-reads vsyncCount after its copy and drops the entries the writer may
// have reached meanwhile.
//
// Destruction: the file is plain memory; whoever mapped it unmaps it.

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <vector>

namespace pelio {

inline constexpr size_t kPSFileBytes = 0x381000;  // 3,674,112
inline constexpr uint32_t kPSMagic = 0x5A4F4C50;  // "ZOLP" read big-endian
inline constexpr uint32_t kPSVersion = 1;
// Magic and version as the agent stores them, in one 64-bit word.
inline constexpr uint64_t kPSMagicAndVersion = (uint64_t{kPSVersion} << 32) | kPSMagic;

inline constexpr size_t kPSFrameRingOffset = 0x1000;
inline constexpr size_t kPSLinkTsRingOffset = 0x281000;
inline constexpr size_t kPSArriveRingOffset = 0x301000;
inline constexpr uint64_t kPSRingEntries = 65536;
inline constexpr uint64_t kPSSlotMask = kPSRingEntries - 1;

// PSShared.control: what the helper is to do.
inline constexpr uint32_t kPSControlIdle = 0;
inline constexpr uint32_t kPSControlMove = 1;
inline constexpr uint32_t kPSControlCursor = 2;
inline constexpr uint32_t kPSControlQuit = 3;

// One frame the helper drew; all times in host ticks.
struct PSFrameRecord {
  uint64_t counter = 0;     // the visual code drawn into the frame; identifies the record
  uint64_t cbStart = 0;     // start of the helper's frame callback
  uint64_t commit = 0;      // when the drawn frame was committed
  uint64_t linkTs = 0;      // the display link's timestamp for that callback
  uint64_t linkTarget = 0;  // the display link's target timestamp for that callback
  friend bool operator==(const PSFrameRecord&, const PSFrameRecord&) = default;
};

// The 128-byte header at the start of the file. The rings follow at their
// offsets from the same base, so a PSShared must only ever be the start of
// a whole mapping of kPSFileBytes.
struct PSShared {
  uint32_t magic;
  uint32_t version;
  uint32_t control;         // atomic; agent
  uint32_t ready;           // atomic; helper: 1 once ready
  uint64_t frameCount;      // atomic; helper: counter of the newest frame record
  uint64_t vsyncCount;      // atomic; helper: entries written to the refresh rings
  uint32_t cursorSetCount;  // atomic; helper: cursor shapes set
  uint32_t windowNumber;    // helper; the agent does not read it
  double screenWidthPt;     // helper: its screen in points
  double screenHeightPt;
  double backingScale;      // helper: pixels per point of that screen
  uint64_t pad[8];

  PSFrameRecord* frameRing() {
    return reinterpret_cast<PSFrameRecord*>(reinterpret_cast<std::byte*>(this) + kPSFrameRingOffset);
  }
  uint64_t* linkTsRing() {
    return reinterpret_cast<uint64_t*>(reinterpret_cast<std::byte*>(this) + kPSLinkTsRingOffset);
  }
  uint64_t* arriveRing() {
    return reinterpret_cast<uint64_t*>(reinterpret_cast<std::byte*>(this) + kPSArriveRingOffset);
  }
};

static_assert(sizeof(PSFrameRecord) == 40);
static_assert(sizeof(PSShared) == 128);
static_assert(offsetof(PSShared, control) == 8);
static_assert(offsetof(PSShared, ready) == 12);
static_assert(offsetof(PSShared, frameCount) == 16);
static_assert(offsetof(PSShared, vsyncCount) == 24);
static_assert(offsetof(PSShared, cursorSetCount) == 32);
static_assert(offsetof(PSShared, windowNumber) == 36);
static_assert(offsetof(PSShared, screenWidthPt) == 40);
static_assert(offsetof(PSShared, backingScale) == 56);
static_assert(offsetof(PSShared, pad) == 64);
static_assert(kPSFrameRingOffset + kPSRingEntries * sizeof(PSFrameRecord) == kPSLinkTsRingOffset);
static_assert(kPSLinkTsRingOffset + kPSRingEntries * 8 == kPSArriveRingOffset);
static_assert(kPSArriveRingOffset + kPSRingEntries * 8 == kPSFileBytes);
// Another process shares these words: only lock-free atomics work across
// processes (a lock would live in one process's memory).
static_assert(std::atomic_ref<uint32_t>::is_always_lock_free);
static_assert(std::atomic_ref<uint64_t>::is_always_lock_free);
static_assert(std::atomic_ref<double>::is_always_lock_free);

namespace ps_detail {
template <typename T>
T load(T& field, std::memory_order order) {
  return std::atomic_ref<T>(field).load(order);
}
template <typename T>
void store(T& field, T value, std::memory_order order) {
  std::atomic_ref<T>(field).store(value, order);
}
}  // namespace ps_detail

// Slot rules. A frame record with counter c lives in slot c & 0xFFFF; the
// counters that can still be present run from firstPresentCounter(F) to F
// (none when F is 0). Refresh entry n lives in slot n & 0xFFFF; the entries
// taken as present run from firstPresentRefresh(V) to V - 1.
constexpr uint64_t frameSlot(uint64_t counter) { return counter & kPSSlotMask; }
constexpr size_t frameRecordOffset(uint64_t counter) {
  return kPSFrameRingOffset + sizeof(PSFrameRecord) * frameSlot(counter);
}
constexpr uint64_t firstPresentCounter(uint64_t frameCount) {
  if (frameCount == 0) return 0;
  return frameCount > kPSRingEntries - 1 ? frameCount - (kPSRingEntries - 1) : 1;
}
constexpr uint64_t refreshSlot(uint64_t n) { return n & kPSSlotMask; }
constexpr uint64_t firstPresentRefresh(uint64_t vsyncCount) {
  return vsyncCount > kPSRingEntries ? vsyncCount - kPSRingEntries : 0;
}

// The agent's side.

// Creation: the file is zero but for these, stored before the helper is
// launched (so nobody else touches the words yet, and a byte copy of the
// one 64-bit word is safe).
inline void initialiseShared(PSShared& s) {
  std::memcpy(&s, &kPSMagicAndVersion, sizeof kPSMagicAndVersion);
  ps_detail::store(s.control, kPSControlIdle, std::memory_order_release);
}
inline uint32_t loadControl(PSShared& s) { return ps_detail::load(s.control, std::memory_order_acquire); }
inline void storeControl(PSShared& s, uint32_t v) { ps_detail::store(s.control, v, std::memory_order_release); }
inline uint32_t loadReady(PSShared& s) { return ps_detail::load(s.ready, std::memory_order_acquire); }
inline uint64_t loadFrameCount(PSShared& s) { return ps_detail::load(s.frameCount, std::memory_order_acquire); }
inline uint64_t loadVsyncCount(PSShared& s) { return ps_detail::load(s.vsyncCount, std::memory_order_acquire); }
inline uint32_t loadCursorSetCount(PSShared& s) {
  return ps_detail::load(s.cursorSetCount, std::memory_order_acquire);
}

struct PSGeometry {
  double widthPt = 0;
  double heightPt = 0;
  double scale = 0;
};
// Written before ready, so read it after a ready of 1.
inline PSGeometry loadGeometry(PSShared& s) {
  return {ps_detail::load(s.screenWidthPt, std::memory_order_relaxed),
          ps_detail::load(s.screenHeightPt, std::memory_order_relaxed),
          ps_detail::load(s.backingScale, std::memory_order_relaxed)};
}

// The record with this counter, when its slot holds it whole; nullopt when
// the slot holds another counter (overwritten or not yet written) or was
// being rewritten while we copied it. Counter 0 is never a record.
inline std::optional<PSFrameRecord> readFrameRecord(PSShared& s, uint64_t counter) {
  if (counter == 0) return std::nullopt;
  PSFrameRecord& slot = s.frameRing()[frameSlot(counter)];
  if (ps_detail::load(slot.counter, std::memory_order_acquire) != counter) return std::nullopt;
  PSFrameRecord r;
  r.counter = counter;
  // A field the writer stored after clearing the counter makes the clear
  // visible to the counter's second load, which these acquires keep after
  // the copy.
  r.cbStart = ps_detail::load(slot.cbStart, std::memory_order_acquire);
  r.commit = ps_detail::load(slot.commit, std::memory_order_acquire);
  r.linkTs = ps_detail::load(slot.linkTs, std::memory_order_acquire);
  r.linkTarget = ps_detail::load(slot.linkTarget, std::memory_order_acquire);
  if (ps_detail::load(slot.counter, std::memory_order_relaxed) != counter) return std::nullopt;
  return r;
}

struct PSRefreshEntry {
  uint64_t n = 0;
  uint64_t linkTs = 0;
  uint64_t arrive = 0;
  friend bool operator==(const PSRefreshEntry&, const PSRefreshEntry&) = default;
};

// The refresh entries present for a count read before the copy, ascending,
// without those the helper overwrote while they were copied (the count read
// again afterwards says which). With writerLive, also without the one slot
// the helper may be filling at that moment for the next, not yet counted
// entry; a helper that has ended writes nothing, so all are kept. Entries
// below `from` are not copied (a reader that took them earlier).
inline std::vector<PSRefreshEntry> readRefreshEntries(PSShared& s, uint64_t vsyncCount, bool writerLive,
                                                      uint64_t from = 0) {
  std::vector<PSRefreshEntry> out;
  const uint64_t first = std::max(firstPresentRefresh(vsyncCount), std::min(from, vsyncCount));
  out.reserve(vsyncCount - first);
  for (uint64_t n = first; n < vsyncCount; ++n) {
    const uint64_t slot = refreshSlot(n);
    // An entry the writer has overwritten brings along the count it
    // published before, which the load below then sees.
    out.push_back({n, ps_detail::load(s.linkTsRing()[slot], std::memory_order_acquire),
                   ps_detail::load(s.arriveRing()[slot], std::memory_order_acquire)});
  }
  // Entry m shares its slot with entry m - 65,536: every counted entry
  // below `after` has replaced its older namesake, and a live helper may
  // be writing entry `after` itself.
  const uint64_t after = ps_detail::load(s.vsyncCount, std::memory_order_relaxed) + (writerLive ? 1 : 0);
  if (after > kPSRingEntries) {
    const uint64_t keepFrom = after - kPSRingEntries;
    size_t drop = 0;
    while (drop < out.size() && out[drop].n < keepFrom) ++drop;
    out.erase(out.begin(), out.begin() + static_cast<std::ptrdiff_t>(drop));
  }
  return out;
}

// The helper's side, in the order the agent's reads rely on.

inline bool magicAndVersionMatch(PSShared& s) {
  return ps_detail::load(s.magic, std::memory_order_relaxed) == kPSMagic &&
         ps_detail::load(s.version, std::memory_order_relaxed) == kPSVersion;
}
inline void storeGeometry(PSShared& s, const PSGeometry& g, uint32_t windowNumber) {
  ps_detail::store(s.screenWidthPt, g.widthPt, std::memory_order_relaxed);
  ps_detail::store(s.screenHeightPt, g.heightPt, std::memory_order_relaxed);
  ps_detail::store(s.backingScale, g.scale, std::memory_order_relaxed);
  ps_detail::store(s.windowNumber, windowNumber, std::memory_order_relaxed);
}
// After the geometry: the release makes it visible to a reader of ready.
inline void storeReady(PSShared& s, uint32_t v) { ps_detail::store(s.ready, v, std::memory_order_release); }

// Writes a record into `slot` (frameSlot(r.counter) unless a fault says
// otherwise) and then publishes r.counter as the newest frame.
inline void publishFrameRecord(PSShared& s, const PSFrameRecord& r, uint64_t slot) {
  PSFrameRecord& dst = s.frameRing()[slot & kPSSlotMask];
  // Each field's release orders the clear before it: a reader that copies
  // a new field also sees the counter gone.
  ps_detail::store(dst.counter, uint64_t{0}, std::memory_order_relaxed);
  ps_detail::store(dst.cbStart, r.cbStart, std::memory_order_release);
  ps_detail::store(dst.commit, r.commit, std::memory_order_release);
  ps_detail::store(dst.linkTs, r.linkTs, std::memory_order_release);
  ps_detail::store(dst.linkTarget, r.linkTarget, std::memory_order_release);
  ps_detail::store(dst.counter, r.counter, std::memory_order_release);
  ps_detail::store(s.frameCount, r.counter, std::memory_order_release);
}

// Writes refresh entry n (which must be the current vsyncCount) into both
// rings, then counts it.
inline void publishRefresh(PSShared& s, uint64_t n, uint64_t linkTs, uint64_t arrive) {
  const uint64_t slot = refreshSlot(n);
  // The releases order the count that the previous entry published before
  // these stores, so a reader that sees them also sees a count that tells
  // it which entry they overwrite.
  ps_detail::store(s.linkTsRing()[slot], linkTs, std::memory_order_release);
  ps_detail::store(s.arriveRing()[slot], arrive, std::memory_order_release);
  ps_detail::store(s.vsyncCount, n + 1, std::memory_order_release);
}

inline void countCursorSet(PSShared& s) {
  std::atomic_ref<uint32_t>(s.cursorSetCount).fetch_add(1, std::memory_order_release);
}

}  // namespace pelio
