#pragma once

// Layout of the shared desktop file (internal to platform/desktop). Every
// process maps the same bytes, so everything here is fixed-size plain data:
// no pointers, only offsets. All fields are guarded by `mutex` except the
// few read without it through std::atomic_ref (marked "atomic").
//
// Bump kLayoutVersion with every change of these structs.

#include <pthread.h>

#include <cstddef>
#include <cstdint>

namespace plat::desk::detail {

constexpr uint64_t kMagic = 0x4b53454454414c50ull;  // "PLATDESK"
constexpr uint32_t kLayoutVersion = 6;

constexpr int kMaxProcesses = 64;
constexpr int kMaxDisplays = 64;
constexpr int kMaxModes = 64;
constexpr int kMaxWindows = 512;
constexpr int kMaxDirtyRects = 16;
constexpr int kDirtyHistory = 4;
constexpr int kMaxAssertions = 256;
constexpr int kMaxUndo = 128;
constexpr int kMaxKnobs = 512;
constexpr int kKnobNameBytes = 48;
constexpr int kKnobValueBytes = 112;
constexpr int kWarpTrail = 256;
constexpr int kChangeRing = 256;
constexpr int kNameBytes = 64;
constexpr int kMaxRetired = 256;

constexpr uint64_t kArenaOffset = 16ull << 20;
constexpr uint64_t kArenaBytes = 2ull << 30;
constexpr uint64_t kGranule = 64ull << 10;
constexpr uint64_t kGranules = kArenaBytes / kGranule;
constexpr uint64_t kFileBytes = kArenaOffset + kArenaBytes;

struct ProcessEntry {
  int32_t pid;  // 0 = free
  uint64_t startTime;  // /proc/<pid>/stat field 22
  char name[32];
};

struct ModeEntry {
  uint32_t pointW, pointH, pixelW, pixelH;
  double hz;
  uint32_t ioFlags;
  int32_t ioModeID;
  uint8_t gui, duplicate;
};

struct Owner {
  int32_t pid;  // 0 = the system (never swept)
  uint64_t startTime;
};

struct DisplayEntry {
  uint32_t id;  // 0 = free slot
  uint64_t seq;  // stored order
  uint8_t online, active, asleep, builtin, isVirtual, released;
  uint32_t mirrorOf;
  uint32_t vendor, product, serial;
  char name[kNameBytes];
  double originX, originY;
  int32_t current;  // index into modes; -1 = none
  int32_t pending;  // mode index taking at pendingTick; -1 = none
  uint64_t pendingTick;
  uint64_t removeTick;  // 0 = none
  uint64_t removeDelayTicks;  // after release or owner death; UINT64_MAX = lingers
  Owner owner;
  uint64_t gridEpoch, gridPeriod;
  uint32_t wallpaper;
  uint32_t maxPixelsW, maxPixelsH;
  double sizeMMw, sizeMMh;
  uint64_t modeChanges;
  uint32_t modeCount;
  int32_t nextModeID;
  ModeEntry modes[kMaxModes];
};

struct DirtyRecord {
  uint32_t count;  // 0 = the whole surface
  int32_t rects[kMaxDirtyRects][4];
};

struct WindowEntry {
  uint32_t number;  // 0 = free slot
  int32_t ownerPid;
  char ownerName[kNameBytes];
  Owner creator;  // pid 0 = persistent
  uint32_t display;
  double x, y, w, h;
  int32_t layer;
  double alpha;
  uint8_t opaque, onScreen;
  uint64_t z;  // larger = nearer the front within a layer
  uint32_t surfW, surfH;
  uint64_t bpr;
  uint64_t bufOffset[3];  // file offsets; all 0 = no surface
  uint64_t bufGranules;
  uint8_t front, back;
  uint8_t backFresh;  // the back buffer holds the published content
  uint8_t pins[3][kMaxProcesses];  // readers, per buffer, per process slot
  // Process slots that were handed the current back buffer to draw into
  // since it became the back buffer (surface() until the next commit).
  uint8_t drawers[kMaxProcesses];
  uint64_t surfaceGen;
  uint64_t commitCount, commitTick;
  uint64_t failedCommits;  // commits that published nothing (WindowInfo::failedCommits)
  DirtyRecord dirty[kDirtyHistory];  // indexed by commitCount % kDirtyHistory
};

struct CursorState {
  int32_t seed;
  int32_t hideCount;
  double x, y;
  double sizeW, sizeH, hotX, hotY;
  uint32_t pxW, pxH;
  uint8_t hasImage;
  // The image (RGBA rows of pxW × 4 bytes) in the surface arena, so it is
  // written and read outside the lock; readers pin it while they copy.
  uint64_t imageOffset;  // 0 = none
  uint64_t imageGranules;
  uint8_t imagePins[kMaxProcesses];  // per process slot
  uint32_t trailCount;  // total warps; the ring holds the last kWarpTrail
  double trail[kWarpTrail][2];
  uint64_t moveCount;
};

struct AssertionEntry {
  uint32_t id;  // 0 = free
  Owner owner;
  uint32_t level;
  char type[48];
  char reason[kNameBytes];
  uint64_t createdTicks, releasedTicks;
};

struct UndoEntry {
  Owner owner;  // pid 0 = free
  uint32_t display;
  uint8_t hasOrigin, hasMode;
  double oldX, oldY, newX, newY;
  int32_t oldModeID, newModeID;
};

struct KnobEntry {
  char name[kKnobNameBytes];  // "" = free
  char value[kKnobValueBytes];
  int32_t uses;
};

struct ChangeEvent {
  uint64_t generation;
  uint32_t display;
  uint32_t flags;
};

// A buffer out of every table that some process still uses: a surface
// buffer freed while readers had it pinned, a back buffer replaced by a
// resize while its drawer still writes into it, or a cursor image on its
// way to publication. It is returned to the arena when the last pin goes,
// or when the pinning processes die.
struct RetiredBuffer {
  uint64_t offset;  // 0 = free slot
  uint64_t granules;
  uint8_t pins[kMaxProcesses];
  // The window whose drawers hold it (pins are then drawer holds, let go by
  // their next surface() or commit() of that window); 0 = readers' pins.
  uint32_t heldFor;
};

struct DesktopFile {
  uint64_t magic;
  uint32_t version;
  uint32_t fileBytesLow, fileBytesHigh;
  pthread_mutex_t mutex;
  // The futex word: bumped (atomic) on every change, woken without PRIVATE.
  uint32_t futexWord;
  uint32_t pad0;
  uint64_t generation;         // atomic
  uint64_t displayGeneration;  // atomic
  uint32_t timebaseNumer, timebaseDenom;
  uint64_t createdTicks;
  uint64_t lastSweepTicks;
  uint32_t nextDisplayId;
  uint32_t nextWindowNumber;
  uint32_t nextAssertionId;
  uint32_t nextActivityId;
  uint64_t nextSeq;
  uint64_t nextZ;
  uint32_t knobCount;  // atomic
  uint8_t permitted, screenLocked, onConsole, pad1;
  uint64_t activityCount, activityTicks;
  char activityName[kNameBytes];
  uint64_t changeCount;  // events ever written to changes
  ChangeEvent changes[kChangeRing];

  ProcessEntry processes[kMaxProcesses];
  DisplayEntry displays[kMaxDisplays];
  WindowEntry windows[kMaxWindows];
  CursorState cursor;
  AssertionEntry assertions[kMaxAssertions];
  UndoEntry undo[kMaxUndo];
  KnobEntry knobs[kMaxKnobs];
  RetiredBuffer retired[kMaxRetired];
  uint8_t granules[kGranules / 8];  // arena allocation bitmap
};

static_assert(sizeof(DesktopFile) <= kArenaOffset, "tables overlap the arena");

}  // namespace plat::desk::detail
