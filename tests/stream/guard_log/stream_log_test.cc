/*
 * Drives StreamLog the way a capture does: claim a row, set its cells, then read them back singly
 * or as CSV. Claims hand out row numbers up to the capacity and then either stop or start again at
 * row 0, and count() bounds what csv() prints. The cells are columns indexed by row, with one
 * further group of columns per stripe. The last test reads while another thread writes, relying on
 * arrival being published after the row's other cells.
 */
#include "stream/stream_log.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace pelio {
namespace {

// Eleven columns shared by the row, then six for each stripe with the stripe's index at the end of
// the name.
const std::string kTwoStripeHeader =
    "row,phase,status,action,arrival_ns,display_time_ns,counter,commit_ns,frame,submit_ns,gen,"
    "enc0_ns,bytes0,flags0,token0,vt_status0,info0,enc1_ns,bytes1,flags1,token1,vt_status1,info1\n";

TEST(StreamLogTest, ClaimingRowsWithAndWithoutWrapping) {
  struct Case {
    int64_t cap;
    bool wraps;
    std::vector<std::optional<int64_t>> claims;
    // The value of count() after all claims. Wrapping restarts it: with two rows, the fifth claim
    // is row 0 of the third round, so the count is 1.
    int64_t count;
  } cases[] = {
      {2, false, {0, 1, std::nullopt, std::nullopt}, 2},
      {2, true, {0, 1, 0, 1, 0}, 1},
      {0, false, {std::nullopt, std::nullopt}, 0},
      {0, true, {std::nullopt, std::nullopt}, 0},
      {-3, true, {std::nullopt}, 0},
      {1, true, {0, 0, 0}, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.cap) + (c.wraps ? " wrapping" : ""));
    StreamLog log(c.cap, 1);
    log.setWraps(c.wraps);
    EXPECT_EQ(log.wraps(), c.wraps);
    for (const auto& expected : c.claims) EXPECT_EQ(log.claim(), expected);
    EXPECT_EQ(log.count(), c.count);
  }
}

TEST(StreamLogTest, CsvOfUntouchedRowsShowsTheInitialValues) {
  StreamLog log(4, 2);
  EXPECT_EQ(log.stripeCount(), 2);
  EXPECT_EQ(log.csv(), kTwoStripeHeader);
  ASSERT_EQ(log.claim(), 0);
  // Cells nobody has set: status, counter, frame and each token start at -1, the others at 0.
  EXPECT_EQ(log.csv(), kTwoStripeHeader + "0,0,-1,0,0,0,-1,0,-1,0,0,0,0,0,-1,0,0,0,0,0,-1,0,0\n");
}

TEST(StreamLogTest, CsvWritesEveryColumnInOrderAsPlainIntegers) {
  StreamLog log(2, 1);
  ASSERT_EQ(log.claim(), 0);
  // The extreme values here and below would come out wrong if a column were printed with another
  // width or sign.
  log.phase.set(0, -128);
  log.status.set(0, 1);
  log.action.set(0, 4);
  log.arrival.publish(0, std::numeric_limits<uint64_t>::max());
  log.displayTime.set(0, 5);
  log.counter.set(0, 6);
  log.commit.set(0, 7);
  log.frame.set(0, std::numeric_limits<int32_t>::min());
  log.submit.set(0, 9);
  log.gen.set(0, std::numeric_limits<int64_t>::min());
  log.stripes[0].enc.set(0, 11);
  log.stripes[0].bytes.set(0, 12);
  log.stripes[0].flags.set(0, 255);  // printed as a number, not a character
  log.stripes[0].token.set(0, -14);
  log.stripes[0].vtStatus.set(0, -12909);
  log.stripes[0].info.set(0, 4294967295u);
  EXPECT_EQ(log.csv(),
            "row,phase,status,action,arrival_ns,display_time_ns,counter,commit_ns,frame,submit_ns,gen,"
            "enc0_ns,bytes0,flags0,token0,vt_status0,info0\n"
            "0,-128,1,4,18446744073709551615,5,6,7,-2147483648,9,-9223372036854775808,"
            "11,12,255,-14,-12909,4294967295\n");
}

TEST(StreamLogTest, CsvRangesAreClampedToTheRowsInUse) {
  StreamLog log(8, 0);
  for (int i = 0; i < 3; ++i) log.counter.set(*log.claim(), 100 + i);
  auto rowsOf = [&](std::optional<std::pair<int64_t, int64_t>> range) {
    std::string text = log.csv(range);
    std::vector<std::string> counters;
    size_t line = text.find('\n') + 1;
    while (line < text.size()) {
      size_t end = text.find('\n', line);
      std::string row = text.substr(line, end - line);
      // Keeps the first column, which is the row number, not the counter values 100 to 102 set
      // above.
      counters.push_back(row.substr(0, row.find(',')));
      line = end + 1;
    }
    return counters;
  };
  using Rows = std::vector<std::string>;
  EXPECT_EQ(rowsOf(std::nullopt), (Rows{"0", "1", "2"}));
  // Row 5 is within the capacity of 8 but past the three rows claimed, so nothing is printed.
  EXPECT_EQ(rowsOf(std::pair<int64_t, int64_t>{5, 9}), Rows{});
  // The end of a range is exclusive: from -4 to 2 gives rows 0 and 1.
  EXPECT_EQ(rowsOf(std::pair<int64_t, int64_t>{-4, 2}), (Rows{"0", "1"}));
  EXPECT_EQ(rowsOf(std::pair<int64_t, int64_t>{1, 100}), (Rows{"1", "2"}));
  EXPECT_EQ(rowsOf(std::pair<int64_t, int64_t>{2, 1}), Rows{});
  EXPECT_EQ(log.csv(std::pair<int64_t, int64_t>{5, 9}), kStreamLogHeader.data() + std::string("\n"));
}

TEST(StreamLogTest, AfterAWrapCsvCoversOnlyTheNewRows) {
  StreamLog log(3, 0);
  log.setWraps(true);
  for (int i = 0; i < 4; ++i) log.counter.set(*log.claim(), i);
  std::string text = log.csv();
  // The fourth claim reuses row 0, so its counter reads 3. Rows 1 and 2 still hold the previous
  // round and are left out.
  EXPECT_EQ(text.substr(text.find('\n') + 1), "0,0,-1,0,0,0,3,0,-1,0,0\n");
}

TEST(StreamLogTest, OutOfRangeCellsReadTheInitialValueAndIgnoreWrites) {
  StreamLog log(2, 1);
  log.counter.set(5, 9);
  log.counter.set(-1, 9);
  EXPECT_EQ(log.counter[5], -1);
  EXPECT_EQ(log.counter[-1], -1);
  // Index 2 is the first one past the two rows.
  EXPECT_EQ(log.stripes[0].token[2], -1);
}

// A reader takes rows while the writer fills them: a non-zero arrival
// (published last) means the rest of the row is complete. TSan checks
// the absence of races; the values check the ordering.
TEST(StreamLogTest, ReaderOfPublishedRowsSeesWholeRowsWhileCaptureRuns) {
  constexpr int64_t kRows = 20'000;
  StreamLog log(kRows, 2);
  std::atomic<bool> done{false};
  std::thread writer([&] {
    // Wrapping stays off, so the loop ends when the rows run out and no row is written twice under
    // the reader.
    while (auto row = log.claim()) {
      const int64_t r = *row;
      log.displayTime.set(r, static_cast<uint64_t>(r) * 10);
      log.status.set(r, static_cast<int8_t>(r % 2));
      log.phase.set(r, 3);
      log.gen.set(r, r + 7);
      log.stripes[1].bytes.set(r, static_cast<int32_t>(r));
      // The added 1 keeps row 0 from publishing 0, which the reader takes as not yet published.
      log.arrival.publish(r, static_cast<uint64_t>(r) + 1);
    }
    done = true;
  });
  int64_t seen = 0;
  int64_t bad = 0;
  // Being done is not enough to stop, as rows published since the last pass still have to be
  // checked.
  while (!done || seen < kRows) {
    const int64_t limit = log.count();
    for (int64_t r = seen; r < limit; ++r) {
      // Stopping here instead of skipping keeps every row below `seen` checked, and the next pass
      // resumes at this row.
      if (log.arrival.acquire(r) == 0) break;  // claimed, not yet published
      if (log.displayTime[r] != static_cast<uint64_t>(r) * 10 || log.gen[r] != r + 7 || log.phase[r] != 3) ++bad;
      seen = r + 1;
    }
    // Asks for at most the last ten rows, all of them already published. While `seen` is 0 the
    // range is empty and the text is the header alone.
    std::string partial = log.csv(std::pair<int64_t, int64_t>{seen > 10 ? seen - 10 : 0, seen});
    EXPECT_FALSE(partial.empty());
  }
  writer.join();
  EXPECT_EQ(seen, kRows);
  EXPECT_EQ(bad, 0);
  EXPECT_EQ(log.count(), kRows);
}

}  // namespace
}  // namespace pelio
