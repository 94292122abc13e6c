#include <memory>
#include <string>

#include "agent/flag.h"
#include "agent/log.h"
#include "agent/time_base.h"
#include "selftest/self_test_end.h"
#include "selftest/self_test_text.h"
#include "selftest/self_tests.h"
#include "stream/stream_link.h"

namespace pelio {

namespace {

constexpr double kConnectSeconds = 1;
// A peer that breaks the framing is cut off by the reader's length check
// within milliseconds; a second is plenty on a loaded machine.
constexpr double kCloseLimitSeconds = 1;

}  // namespace

// The test sends nothing: the peer's malformed request must make the link
// close itself.
void selfTestLink(const std::string& socketPath) {
  std::shared_ptr<StreamLink> link = StreamLink::connect(socketPath, kConnectSeconds, [] { return false; });
  if (!link) endSelfTest(1);  // no peer within 1 s: status 1 and no line

  auto closed = std::make_shared<Flag>();
  link->setOnClose([closed] { closed->set(); });
  const uint64_t started = now();
  link->startReader();
  const uint64_t deadline = started + secondsToTicks(kCloseLimitSeconds);
  while (!closed->isSet() && now() < deadline) sleepSeconds(0.001);

  const bool rejected = closed->isSet();
  log("link selftest: link " + std::string(rejected ? "closed" : "still open") + " after " +
      fixedDecimals(ticksToNs(now() - started) / 1e6, 1) + " ms (limit 1000 ms)");
  require(rejected, "link selftest: the link did not close itself within 1 s of starting its reader");
  link->finish();
  sayLine("link selftest: malformed request rejected");
  endSelfTest(0);
}

}  // namespace pelio
