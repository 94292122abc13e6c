#pragma once

// Power assertions and user-activity declarations. Assertions belong to the
// process that made them: the dead-owner sweep releases a dead process's.
//
// Knobs:
//   desk.power.create=<code>     createAssertion fails with that status
//   desk.power.release=<code>    releaseAssertion fails
//   desk.power.activity=<code>   declareUserActivity fails (nothing wakes)

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/core/error.h"

namespace plat::desk {

inline constexpr std::string_view kAssertionPreventUserIdleDisplaySleep =
    "PreventUserIdleDisplaySleep";
constexpr uint32_t kAssertionLevelOn = 255;
constexpr Status kErrPowerNotFound = -536870160;  // unknown assertion id
constexpr Status kErrPowerBadArgument = -536870206;

struct AssertionResult {
  Status status = kStatusOK;
  uint32_t id = 0;  // never 0 on success
};

AssertionResult createAssertion(std::string_view type, uint32_t level, std::string_view reason);
Status releaseAssertion(uint32_t id);

// Declares user activity: wakes every sleeping display. `id` is in/out: 0
// asks for a new activity id.
Status declareUserActivity(std::string_view name, uint32_t type, uint32_t& id);

struct AssertionRecord {
  uint32_t id = 0;
  int32_t pid = 0;
  std::string type;
  std::string reason;
  uint32_t level = 0;
  uint64_t createdTicks = 0;
  uint64_t releasedTicks = 0;  // 0 while held
};

// Held and recently released assertions, oldest first (a test query).
std::vector<AssertionRecord> assertions();

struct UserActivity {
  uint64_t count = 0;
  uint64_t lastTicks = 0;
  std::string lastName;
};
UserActivity userActivity();

}  // namespace plat::desk
