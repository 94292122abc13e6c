// The shared-memory file's layout and slot rules, on a mapping-sized buffer
// in this process: where each side's writes land, which records and
// refresh entries a reader takes as present, and the two dump texts.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "diagnostics/motion_app.h"
#include "diagnostics/ps_shared.h"
#include "tests/support/files.h"

namespace pelio {
namespace {

// A zeroed buffer the size of the file, aligned as a mapping is.
class SharedBuffer {
 public:
  SharedBuffer() : words_(kPSFileBytes / 8, 0) {}
  PSShared& shm() { return *reinterpret_cast<PSShared*>(words_.data()); }
  const uint8_t* bytes() const { return reinterpret_cast<const uint8_t*>(words_.data()); }
  uint64_t word(size_t offset) const {
    uint64_t v;
    std::memcpy(&v, bytes() + offset, 8);
    return v;
  }

 private:
  std::vector<uint64_t> words_;
};

TEST(PSSharedLayout, EachWriteLandsAtItsByteOffset) {
  SharedBuffer b;
  PSShared& s = b.shm();
  initialiseShared(s);
  // "ZOLP" read big-endian, stored little-endian, then version 1.
  const uint8_t head[8] = {0x50, 0x4C, 0x4F, 0x5A, 0x01, 0x00, 0x00, 0x00};
  EXPECT_EQ(std::memcmp(b.bytes(), head, 8), 0);
  EXPECT_EQ(b.word(0), 0x15A4F4C50u);

  storeControl(s, kPSControlCursor);
  EXPECT_EQ(b.word(8) & 0xFFFFFFFF, 2u);
  storeReady(s, 1);
  EXPECT_EQ(b.word(8) >> 32, 1u);
  storeGeometry(s, {800, 500, 2}, 77);
  EXPECT_EQ(b.word(32) >> 32, 77u);
  double w, h, sc;
  std::memcpy(&w, b.bytes() + 40, 8);
  std::memcpy(&h, b.bytes() + 48, 8);
  std::memcpy(&sc, b.bytes() + 56, 8);
  EXPECT_EQ(w, 800);
  EXPECT_EQ(h, 500);
  EXPECT_EQ(sc, 2);

  // Counter 65,539 goes to slot 3, 40 bytes a record from 0x1000.
  publishFrameRecord(s, {65539, 11, 12, 13, 14}, frameSlot(65539));
  const size_t rec = 0x1000 + 40 * 3;
  EXPECT_EQ(b.word(rec), 65539u);
  EXPECT_EQ(b.word(rec + 8), 11u);
  EXPECT_EQ(b.word(rec + 16), 12u);
  EXPECT_EQ(b.word(rec + 24), 13u);
  EXPECT_EQ(b.word(rec + 32), 14u);
  EXPECT_EQ(b.word(16), 65539u);  // frameCount

  publishRefresh(s, 0, 21, 22);
  publishRefresh(s, 1, 31, 32);
  EXPECT_EQ(b.word(0x281000 + 8), 31u);
  EXPECT_EQ(b.word(0x301000 + 8), 32u);
  EXPECT_EQ(b.word(24), 2u);  // vsyncCount

  countCursorSet(s);
  countCursorSet(s);
  EXPECT_EQ(b.word(32) & 0xFFFFFFFF, 2u);
  // Nothing else was touched: the reserved words stay zero.
  for (size_t off = 64; off < 0x1000; off += 8) ASSERT_EQ(b.word(off), 0u) << off;
}

TEST(PSSharedSlots, PresentRangesFollowTheCounts) {
  struct Case {
    uint64_t count;
    uint64_t firstCounter;  // 0: no record
    uint64_t firstRefresh;
  };
  for (const Case& c : std::vector<Case>{{0, 0, 0},
                                         {1, 1, 0},
                                         {65535, 1, 0},
                                         {65536, 1, 0},
                                         {65537, 2, 1},
                                         {70000, 4465, 4464},
                                         {100000, 34465, 34464}}) {
    EXPECT_EQ(firstPresentCounter(c.count), c.firstCounter) << c.count;
    EXPECT_EQ(firstPresentRefresh(c.count), c.firstRefresh) << c.count;
  }
  EXPECT_EQ(frameSlot(65536 + 7), 7u);
  EXPECT_EQ(frameRecordOffset(65536 + 7), 0x1000u + 280);
}

TEST(PSSharedSlots, ARecordCountsOnlyWhenItsSlotHoldsItsCounter) {
  SharedBuffer b;
  PSShared& s = b.shm();
  publishFrameRecord(s, {5, 1, 2, 3, 4}, frameSlot(5));
  EXPECT_EQ(readFrameRecord(s, 5), (PSFrameRecord{5, 1, 2, 3, 4}));
  // Counter 65,541 shares slot 5: the slot holds 5, so 65,541 is not there yet.
  EXPECT_FALSE(readFrameRecord(s, 65541));
  publishFrameRecord(s, {65541, 6, 7, 8, 9}, frameSlot(65541));
  EXPECT_FALSE(readFrameRecord(s, 5));  // overwritten
  EXPECT_TRUE(readFrameRecord(s, 65541));
  // Counter 0 is never a record, even where a zeroed slot holds 0.
  EXPECT_FALSE(readFrameRecord(s, 0));
  EXPECT_FALSE(readFrameRecord(s, 65536));
}

TEST(MotionDump, EmptyRingsGiveTheHeadersAlone) {
  SharedBuffer b;
  EXPECT_EQ(motionCSVText(b.shm(), 0), "counter,cb_start,commit,link_ts,link_target\n");
  EXPECT_EQ(vsyncCSVText(b.shm(), 0, true), "n,link_ts,arrive\n");
}

// frameCount 100,000: counters 34,465 to 100,000 are considered, and a row
// is written only where the slot holds the counter looked up.
TEST(MotionDump, FrameRowsOnlyForSlotsThatHoldTheirCounter) {
  SharedBuffer b;
  PSShared& s = b.shm();
  publishFrameRecord(s, {34464, 1, 1, 1, 1}, frameSlot(34464));  // slot of 100,000: overwritten next
  publishFrameRecord(s, {34465, 2, 3, 4, 5}, frameSlot(34465));
  publishFrameRecord(s, {50000, 6, 7, 8, 9}, frameSlot(50000));
  publishFrameRecord(s, {99999, 10, 11, 12, 13}, frameSlot(99999 + 1));  // misplaced: in 100,000's slot
  publishFrameRecord(s, {100000, 14, 15, 16, 17}, frameSlot(100000));
  auto rows = test::splitLines(motionCSVText(s, 100000));
  EXPECT_EQ(rows, (std::vector<std::string>{"counter,cb_start,commit,link_ts,link_target", "34465,2,3,4,5",
                                            "50000,6,7,8,9", "100000,14,15,16,17"}));
}

// A count at the very top of the counter range (a helper gone wrong) ends
// the dump like any other: the record it names is the last row.
TEST(MotionDump, ACountAtTheTopOfTheRangeEndsTheDump) {
  SharedBuffer b;
  PSShared& s = b.shm();
  constexpr uint64_t kTop = UINT64_MAX;
  publishFrameRecord(s, {kTop - 1, 1, 2, 3, 4}, frameSlot(kTop - 1));
  publishFrameRecord(s, {kTop, 5, 6, 7, 8}, frameSlot(kTop));
  auto rows = test::splitLines(motionCSVText(s, kTop));
  EXPECT_EQ(rows, (std::vector<std::string>{"counter,cb_start,commit,link_ts,link_target",
                                            std::to_string(kTop - 1) + ",1,2,3,4", std::to_string(kTop) + ",5,6,7,8"}));
}

TEST(MotionDump, RefreshRowsAreTheLast65536Entries) {
  SharedBuffer b;
  PSShared& s = b.shm();
  for (uint64_t n = 0; n < 65537; ++n) publishRefresh(s, n, 1000 + n, 2000 + n);
  auto rows = test::splitLines(vsyncCSVText(s, 65537, false));
  ASSERT_EQ(rows.size(), 1u + 65536);
  EXPECT_EQ(rows[0], "n,link_ts,arrive");
  EXPECT_EQ(rows[1], "1,1001,2001");
  EXPECT_EQ(rows.back(), "65536,66536,67536");
  // A helper still running may be writing entry 65,537 into entry 1's slot.
  auto live = test::splitLines(vsyncCSVText(s, 65537, true));
  ASSERT_EQ(live.size(), 1u + 65535);
  EXPECT_EQ(live[1], "2,1002,2002");
  // With 65,536 entries, all are there (0 to 65,535) once the writer is done.
  SharedBuffer full;
  for (uint64_t n = 0; n < 65536; ++n) publishRefresh(full.shm(), n, n, n);
  EXPECT_EQ(readRefreshEntries(full.shm(), 65536, false).front().n, 0u);
  EXPECT_EQ(readRefreshEntries(full.shm(), 65536, false).size(), 65536u);
}

// The count read before the copy bounds it; one that moved on meanwhile
// drops the entries whose slots were reused.
TEST(MotionDump, EntriesOverwrittenDuringTheCopyAreDropped) {
  SharedBuffer b;
  PSShared& s = b.shm();
  for (uint64_t n = 0; n < 65540; ++n) publishRefresh(s, n, n, n);
  auto entries = readRefreshEntries(s, 65536, false);  // as if read 4 entries ago
  ASSERT_FALSE(entries.empty());
  EXPECT_EQ(entries.front().n, 4u);
  EXPECT_EQ(entries.back().n, 65535u);
  for (const auto& e : entries) ASSERT_EQ(e.linkTs, e.n);
}

// A writer in another thread, as the helper is in another process: what
// the reader takes is whole, and what it misses was overwritten after the
// count it read (the record before the count, the entries before theirs).
class ConcurrentWriter {
 public:
  explicit ConcurrentWriter(std::function<void(uint64_t)> write)
      : thread_([this, write = std::move(write)] {
          for (uint64_t k = 0; !done_.load(std::memory_order_acquire); ++k) write(k);
        }) {}
  ~ConcurrentWriter() {
    done_.store(true, std::memory_order_release);
    thread_.join();
  }

 private:
  std::atomic<bool> done_{false};
  std::thread thread_;
};

// Long enough for many overwrites during copies, even under TSan.
constexpr auto kRaceFor = std::chrono::milliseconds(300);

PSFrameRecord recordFor(uint64_t c) { return {c, c * 2, c * 3, c * 4, c * 5}; }

TEST(PSSharedTornReads, ARecordRewrittenDuringTheCopyIsSkipped) {
  SharedBuffer b;
  PSShared& s = b.shm();
  // Every counter lands in slot 5, so each write overwrites the last.
  auto counterOf = [](uint64_t k) { return 5 + kPSRingEntries * (k + 1); };
  ConcurrentWriter writer([&](uint64_t k) { publishFrameRecord(s, recordFor(counterOf(k)), 5); });
  int whole = 0, skipped = 0;
  for (auto end = std::chrono::steady_clock::now() + kRaceFor; std::chrono::steady_clock::now() < end;) {
    const uint64_t f = loadFrameCount(s);
    if (f == 0) continue;
    if (auto r = readFrameRecord(s, f)) {
      ASSERT_EQ(*r, recordFor(f));
      ++whole;
    } else {
      // The count is published after its record, so what took the slot is
      // a newer frame, which the writer publishes next.
      const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
      while (loadFrameCount(s) == f) ASSERT_LT(std::chrono::steady_clock::now(), deadline);
      ++skipped;
    }
  }
  EXPECT_GT(whole, 0);
  RecordProperty("skipped", skipped);
}

TEST(PSSharedTornReads, RefreshEntriesOverwrittenDuringTheCopyAreDropped) {
  SharedBuffer b;
  PSShared& s = b.shm();
  ConcurrentWriter writer([&](uint64_t n) { publishRefresh(s, n, n, 3 * n); });
  int copies = 0;
  for (auto end = std::chrono::steady_clock::now() + kRaceFor; std::chrono::steady_clock::now() < end;) {
    const uint64_t v = loadVsyncCount(s);
    auto entries = readRefreshEntries(s, v, true);
    for (size_t i = 0; i < entries.size(); ++i) {
      ASSERT_EQ(entries[i].linkTs, entries[i].n);
      ASSERT_EQ(entries[i].arrive, 3 * entries[i].n);
      // What is kept is a run that ends at the count read first.
      ASSERT_EQ(entries[i].n, v - entries.size() + i);
    }
    ++copies;
  }
  EXPECT_GT(copies, 0);
}

}  // namespace
}  // namespace pelio
