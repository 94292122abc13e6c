#pragma once

// The login session's dictionary: whether the screen is locked and whether
// the session is on the console.
//
// Knobs:
//   desk.session=nil                   sessionDictionary gives nullopt
//   desk.session.locked=<bool>         overrides the stored value
//   desk.session.onConsole=<bool>
//   desk.session.wrongKind=<key>       that key holds a string

#include <optional>
#include <string_view>

#include "platform/core/value.h"

namespace plat::desk {

inline constexpr std::string_view kSessionScreenIsLockedKey = "CGSSessionScreenIsLocked";
inline constexpr std::string_view kSessionOnConsoleKey = "kCGSSessionOnConsoleKey";
inline constexpr std::string_view kSessionUserNameKey = "kCGSSessionUserNameKey";

std::optional<Value> sessionDictionary();

// Tools and tests.
void setSession(bool screenLocked, bool onConsole);

}  // namespace plat::desk
