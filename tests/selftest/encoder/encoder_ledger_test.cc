// The encoder self-test's record of its pictures: only outputs that
// arrived count, in picture order, and the mean size divides by them.

#include <gtest/gtest.h>

#include <vector>

#include "agent/time_base.h"
#include "selftest/encoder_ledger.h"

namespace pelio {
namespace {

TEST(EncoderLedgerTest, CountsTheOutputsThatArrived) {
  EncoderLedger ledger;
  for (uint64_t t : {1'000u, 2'000u, 3'000u, 4'000u}) ledger.submitted(t);
  // Out of order, the third never comes, one for a picture never submitted.
  ledger.output(1, 2'000 + 5'000'000, 500);
  ledger.output(0, 1'000 + 2'000'000, 1'000);
  ledger.output(3, 4'000 + 1'000'000, 250);
  ledger.output(4, 9'000'000, 99'999);
  const EncoderLedger::Summary s = ledger.summary();
  EXPECT_EQ(s.outputs, 3);
  EXPECT_EQ(s.meanBytes, 583);  // 1750 / 3, fraction dropped
  EXPECT_EQ(s.latencyMs, (std::vector<double>{ticksToNs(2'000'000) / 1e6, ticksToNs(5'000'000) / 1e6,
                                               ticksToNs(1'000'000) / 1e6}));
}

TEST(EncoderLedgerTest, NothingArrivedIsZero) {
  EncoderLedger ledger;
  ledger.submitted(1'000);
  const EncoderLedger::Summary s = ledger.summary();
  EXPECT_EQ(s.outputs, 0);
  EXPECT_EQ(s.meanBytes, 0);
  EXPECT_TRUE(s.latencyMs.empty());
  EXPECT_EQ(EncoderLedger().summary().outputs, 0);
}

}  // namespace
}  // namespace pelio
