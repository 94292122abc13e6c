#pragma once

// The self-test switches of the process entry, in the order they are tested:
// the first one present (by exact match anywhere in the argument list,
// element 0 included) chooses the test and the agent never starts.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace pelio {

enum class SelfTest {
  leftoverDisplays,
  bitrateStress,
  idleWatchdog,
  sessionWatchdog,
  displayPolicy,
  virtualDisplay,
  soakControl,
  link,
  video,
  captureStart,
  encoder,
  stream,
  sharpen,
  bitrate,
  displayNotifications,
};

// What the entry passes to the chosen test.
enum class SwitchArgument {
  none,
  count,  // the next argument as a decimal integer, else 5
  next,   // the next argument (the link test's socket path); absent when the switch is last
  rest,   // every argument after the switch
};

struct SelfTestSwitch {
  std::string_view name;
  SelfTest test;
  SwitchArgument argument;
};

// All fifteen, in matching order; the last runs inside the started agent.
const std::vector<SelfTestSwitch>& selfTestSwitches();

struct SelfTestChoice {
  SelfTest test;
  std::string_view name;
  int64_t count = 0;                // SwitchArgument::count
  std::optional<std::string> next;  // SwitchArgument::next
  std::vector<std::string> rest;    // SwitchArgument::rest
};

// The first of switches 1 to 14 that is present, with its argument; nullopt
// when none is (then "--selftest-display-notifications" may still be).
std::optional<SelfTestChoice> chooseSelfTest(const std::vector<std::string>& args);

inline constexpr std::string_view kDisplayNotificationsSwitch = "--selftest-display-notifications";

// The virtual-display count: an optional sign and ASCII digits, the whole
// text, fitting int64; anything else gives 5.
int64_t selfTestCount(std::string_view text);

}  // namespace pelio
