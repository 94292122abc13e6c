// Stripe headers checked alone and in order: each rule of the header and of
// the message order breaks in exactly the message that breaks it, and frames
// are closed when their stripes are in.

#include "peers/sender/stripe_sequence.h"

#include <gtest/gtest.h>

#include <functional>
#include <map>

namespace pelio::peers {
namespace {

// The low 32 bits of this base are zero, so a capture time cut to 32 bits would come back as f *
// 16'000'000 and fail the captureNs check in FramesCloseWhenTheirStripesAreIn.
constexpr uint64_t kT0 = uint64_t{1} << 41;

// Frames 0..2 of two stripes, as the agent writes them.
std::vector<StripeHeader> cleanStream() {
  std::vector<StripeHeader> out;
  // Stripe s of frame f lands at index 2 * f + s, and the edits below count on it: v[2] and v[3]
  // are the stripes of frame 1, v[4] and v[5] those of frame 2.
  for (uint32_t f = 0; f < 3; ++f) {
    for (uint8_t s = 0; s < 2; ++s) {
      StripeHeader h;
      h.stripe = s;
      h.flags = f == 0 ? kFlagKey : 0;
      h.frame = f;
      h.seq = f;
      h.counter = int32_t(f);
      h.token = f + 1;
      h.captureNs = kT0 + f * 16'000'000;
      h.submitNs = h.captureNs + 1'000'000;
      // Adding s makes the stripes of a frame differ in encoding time alone among their times, so
      // the clean case also shows that this difference is no frameMismatch.
      h.encodedNs = h.submitNs + 2'000'000 + s;
      out.push_back(h);
    }
  }
  return out;
}

struct Outcome {
  std::map<std::string, int> faults;
  int faultyMessages = 0;
  std::vector<ClosedFrame> closed;
};

Outcome check(const std::vector<StripeHeader>& headers, std::optional<size_t> stripes = 2,
              std::optional<bool> hevc = false) {
  StripeSequence seq;
  seq.restart(stripes, hevc);
  Outcome o;
  // Arrivals start after the last encoding time, kT0 + 35'000'001, and grow by 1 ns a message, so
  // an arrival time tells which message it belongs to.
  uint64_t at = kT0 + 100'000'000;
  for (const StripeHeader& h : headers) {
    auto faults = headerFaults(h);
    auto step = seq.add(h, at++);
    // headerFaults judges a header by itself, add judges it against the messages before it. They
    // are merged before counting, so a message with several faults is one faulty message.
    faults.insert(faults.end(), step.faults.begin(), step.faults.end());
    if (!faults.empty()) ++o.faultyMessages;
    for (auto f : faults) ++o.faults[std::string(f)];
    o.closed.insert(o.closed.end(), step.closed.begin(), step.closed.end());
  }
  if (auto last = seq.finish()) o.closed.push_back(*last);
  return o;
}

TEST(StripeSequence, EachBrokenRuleIsCountedInTheMessageThatBreaksIt) {
  using Edit = std::function<void(std::vector<StripeHeader>&)>;
  struct Case {
    const char* name;
    Edit edit;
    std::map<std::string, int> faults;
  } cases[] = {
      {"clean", [](auto&) {}, {}},
      {"reserved", [](auto& v) { v[2].reserved = 1; }, {{"reserved", 1}}},
      {"unknown flag", [](auto& v) { v[3].flags |= 0x40; }, {{"unknownFlags", 1}}},
      {"sharp without repeat", [](auto& v) { v[2].flags |= kFlagSharp; v[3].flags |= kFlagSharp; },
       {{"sharpWithoutRepeat", 2}}},
      {"sharpening frame", [](auto& v) { v[2].flags |= 0x14; v[3].flags |= 0x14; }, {}},
      {"encoded before submitted", [](auto& v) { v[3].encodedNs = v[3].submitNs - 1; }, {{"timeOrder", 1}}},
      {"captured after submitted",
       [](auto& v) { v[2].captureNs = v[3].captureNs = v[2].submitNs + 1; }, {{"timeOrder", 2}}},
      {"code beyond 24 bits", [](auto& v) { v[4].counter = v[5].counter = 0x1000000; }, {{"counter", 2}}},
      {"sequence gap", [](auto& v) { v[2].seq += 1; v[4].seq += 1; }, {{"seq", 1}}},
      {"sequence not from 0", [](auto& v) { for (auto& h : v) if (h.stripe == 1) h.seq += 5; }, {{"seq", 1}}},
      {"stripe beyond the configuration",
       [](auto& v) { StripeHeader extra = v[2]; extra.stripe = 2; extra.seq = 0; v.insert(v.begin() + 4, extra); },
       {{"stripeIndex", 1}}},
      {"stripe sent twice", [](auto& v) { v.insert(v.begin() + 3, v[2]); }, {{"duplicateStripe", 1}, {"seq", 1}}},
      {"frame goes back",
       [](auto& v) { StripeHeader late = v[2]; late.seq = 3; v.push_back(late); }, {{"frameOrder", 1}}},
      {"stripes disagree on the frame", [](auto& v) { v[3].counter = 77; }, {{"frameMismatch", 1}}},
      {"HEVC stripe in an H.264 stream", [](auto& v) { v[5].flags |= kFlagHEVC; }, {{"codec", 1}}},
  };
  // The expected map is complete, so an extra fault fails a case too. In "sequence gap" stripe 0
  // runs 0, 2, 3 and only the 2 is a fault: numbers are compared with the last one received, not
  // with the frame index.
  for (const Case& c : cases) {
    auto headers = cleanStream();
    c.edit(headers);
    Outcome o = check(headers);
    EXPECT_EQ(o.faults, c.faults) << c.name;
    int messages = 0;
    // The maximum, not the sum: the stripe sent twice breaks two rules in the same message, so its
    // two entries of 1 mean one faulty message.
    for (auto& [k, n] : c.faults) messages = std::max(messages, n);
    EXPECT_EQ(o.faultyMessages, messages) << c.name;
  }
}

TEST(StripeSequence, FramesCloseWhenTheirStripesAreIn) {
  Outcome o = check(cleanStream());
  ASSERT_EQ(o.closed.size(), 3u);
  for (uint32_t f = 0; f < 3; ++f) {
    EXPECT_EQ(o.closed[f].frame, f);
    EXPECT_EQ(o.closed[f].stripes.count(), 2u);
    EXPECT_EQ(o.closed[f].expected, 2u);
    EXPECT_EQ(o.closed[f].captureNs, kT0 + f * 16'000'000);
  }
  // Six messages arrive at offsets 0 to 5, and the sixth completes frame 2.
  EXPECT_EQ(o.closed[2].lastArrivalNs, kT0 + 100'000'000 + 5);
}

TEST(StripeSequence, WithoutConfigurationAFrameExpectsEveryStripeSeen) {
  auto headers = cleanStream();
  headers.erase(headers.begin() + 3);  // frame 1 loses stripe 1
  // Frame 1 still expects two stripes here, because frame 0 has already shown stripes 0 and 1.
  Outcome o = check(headers, std::nullopt, std::nullopt);
  ASSERT_EQ(o.closed.size(), 3u);
  EXPECT_EQ(o.closed[1].stripes.count(), 1u);
  EXPECT_EQ(o.closed[1].expected, 2u);
  EXPECT_EQ(o.faults, (std::map<std::string, int>{{"seq", 1}}));  // stripe 1 jumps from 0 to 2
}

TEST(StripeSequence, ARestartNumbersFromZeroAgain) {
  StripeSequence seq;
  seq.restart(2, false);
  auto headers = cleanStream();
  for (int i = 0; i < 3; ++i) seq.add(headers[size_t(i)], 1);  // frame 0 and half of frame 1
  auto left = seq.restart(2, false);
  ASSERT_TRUE(left);
  EXPECT_EQ(left->frame, 1u);
  EXPECT_EQ(left->stripes.count(), 1u);
  // Stripe 0 had reached number 1 before the restart, so number 0 in frame 0 passes only if both
  // the sequence and the frame state were cleared.
  for (const StripeHeader& h : headers) EXPECT_TRUE(seq.add(h, 2).faults.empty());
}

}  // namespace
}  // namespace pelio::peers
