#pragma once

// The shared desktop: the window server stand-in. Its whole state lives in
// one shared-memory file, so every process that opens the same file (the
// agent, a second agent, the motion helper stand-in, platctl, tests) sees the
// same displays, windows, cursor, permission, session, assertions and knobs.
// There is no daemon: every process applies due timed changes and sweeps
// dead owners when it takes the lock.
//
// The file is PLAT_DESKTOP, else $XDG_RUNTIME_DIR/plat-desktop, else
// /tmp/plat-desktop-<uid>. It is made on first open from PLAT_DESKTOP_CONFIG
// (JSON text, or "@path" of a JSON file) or from the built-in default, and
// PLAT_KNOBS ("a=1;b=x") is applied then. Opening installs the desktop's
// shared knob store (platform/core/knob.h) for this process.
//
// Every service of this module opens the desktop on first use. A file of
// another layout version or another timebase is a fatal error: the process
// writes one line naming the file to stderr and aborts, because silently
// working on a different desktop than the other processes would be worse.
//
// All functions of this module are thread-safe.

#include <cstdint>
#include <optional>
#include <string>

#include "platform/core/error.h"

namespace plat::desk {

using DisplayId = uint32_t;
using WindowNumber = uint32_t;

// Status codes in the window server's numbering (1000-series).
constexpr Status kErrFailure = 1000;
constexpr Status kErrIllegalArgument = 1001;
constexpr Status kErrInvalidConnection = 1002;
constexpr Status kErrInvalidContext = 1003;
constexpr Status kErrCannotComplete = 1004;
constexpr Status kErrNotImplemented = 1006;
constexpr Status kErrRangeCheck = 1007;
constexpr Status kErrTypeCheck = 1008;
constexpr Status kErrInvalidOperation = 1010;
constexpr Status kErrNoneAvailable = 1011;

// The file this process uses (from the environment; the desktop need not be open).
std::string desktopPath();

// Opens the desktop now (services do it on first use). Returns the error
// instead of aborting, for tools that want to report it.
std::optional<Error> openDesktop();

// True once this process has the desktop open.
bool desktopIsOpen();

}  // namespace plat::desk
