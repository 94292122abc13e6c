/*
 * Picks at most one self-test from the argument list and gathers what that test needs.
 * chooseSelfTest walks the table from selfTestSwitches, looks each name up in the arguments and
 * fills the choice field, if any, that the matching row's argument kind asks for. selfTestCount
 * turns the text after a count switch into a number.
 */
#include "agent/self_test_switches.h"

#include <algorithm>
#include <charconv>

namespace pelio {

const std::vector<SelfTestSwitch>& selfTestSwitches() {
  // Allocated once and never freed, so references to the table stay good even during static
  // destruction.
  static const auto* table = new std::vector<SelfTestSwitch>{
      {"--selftest-leftover-displays", SelfTest::leftoverDisplays, SwitchArgument::none},
      {"--selftest-bitrate-stress", SelfTest::bitrateStress, SwitchArgument::none},
      {"--selftest-idle-watchdog", SelfTest::idleWatchdog, SwitchArgument::none},
      {"--selftest-session-watchdog", SelfTest::sessionWatchdog, SwitchArgument::none},
      {"--selftest-display-policy", SelfTest::displayPolicy, SwitchArgument::none},
      {"--selftest-virtual-display", SelfTest::virtualDisplay, SwitchArgument::count},
      {"--selftest-soak-control", SelfTest::soakControl, SwitchArgument::none},
      {"--selftest-link", SelfTest::link, SwitchArgument::next},
      {"--selftest-video", SelfTest::video, SwitchArgument::none},
      {"--selftest-capture-start", SelfTest::captureStart, SwitchArgument::none},
      {"--selftest-encoder", SelfTest::encoder, SwitchArgument::rest},
      {"--selftest-stream", SelfTest::stream, SwitchArgument::rest},
      {"--selftest-sharpen", SelfTest::sharpen, SwitchArgument::rest},
      {"--selftest-bitrate", SelfTest::bitrate, SwitchArgument::rest},
      {kDisplayNotificationsSwitch, SelfTest::displayNotifications, SwitchArgument::none},
  };
  return *table;
}

int64_t selfTestCount(std::string_view text) {
  constexpr int64_t kDefault = 5;
  std::string_view digits = text;
  bool negative = false;
  // from_chars accepts no '+', so the sign is taken off here and only a minus is put back: "+12"
  // is parsed as "12".
  if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) {
    negative = digits.front() == '-';
    digits.remove_prefix(1);
  }
  if (digits.empty() || !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return kDefault;
  // Parse with the sign so that INT64_MIN fits.
  std::string signedText = (negative ? "-" : "") + std::string(digits);
  int64_t value = 0;
  auto [end, ec] = std::from_chars(signedText.data(), signedText.data() + signedText.size(), value);
  // Digits alone can still overflow: "9223372036854775808" is one past the largest int64 and gives
  // 5.
  if (ec != std::errc() || end != signedText.data() + signedText.size()) return kDefault;
  return value;
}

std::optional<SelfTestChoice> chooseSelfTest(const std::vector<std::string>& args) {
  // Table order decides, not argument order: {"--selftest-video", "--selftest-link"} picks link,
  // whose next stays empty because nothing follows it.
  for (const SelfTestSwitch& s : selfTestSwitches()) {
    // This ends the search, so a row placed after this one would never be matched.
    if (s.test == SelfTest::displayNotifications) break;
    auto at = std::find(args.begin(), args.end(), s.name);
    if (at == args.end()) continue;
    SelfTestChoice choice{s.test, s.name};
    auto after = std::next(at);
    switch (s.argument) {
      case SwitchArgument::none:
        break;
      case SwitchArgument::count:
        choice.count = selfTestCount(after != args.end() ? std::string_view(*after) : "5");
        break;
      case SwitchArgument::next:
        if (after != args.end()) choice.next = *after;
        break;
      case SwitchArgument::rest:
        choice.rest.assign(after, args.end());
        break;
    }
    return choice;
  }
  return std::nullopt;
}

}  // namespace pelio
