#pragma once

// Helpers of the stripe encoder tests: the fake encoder switched on, a
// private log directory, the property settings the system made, and the
// encoder threads still alive.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/media/compression_session.h"

namespace pelio::test {

// The platform's fake encoder and a private agent log, for one test process.
class FakeEncoderTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;
};

// The setProperty calls made on one session, in order.
std::vector<plat::media::PropertySetRecord> settingsOf(const plat::media::CompressionSession& session);
std::vector<std::string> keysOf(const std::vector<plat::media::PropertySetRecord>& records);
// The settings of `key` on any session, in order.
std::vector<plat::media::PropertySetRecord> settingsOfKey(std::string_view key);

// Threads of this process named as the compression sessions' output
// threads; each live session has one.
int encoderThreads();
// Waits (at most 10 s: thread exit follows invalidation closely, but the
// machine is shared) until encoderThreads() is `count`; the last count seen.
int awaitEncoderThreads(int count);

}  // namespace pelio::test
