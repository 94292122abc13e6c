#pragma once

// The saved arrangement of displays: where each display was and which was
// main before a viewer session moved them, the file it is kept in
// ("session-display-arrangement.json" in the support directory), and the
// operations that take, compare and restore it with app-only display
// configuration transactions (undone by the platform when the process ends,
// never stored in the user's preferences).
//
//   SavedArrangement saved{plat::desk::mainDisplay(), Arrangement::places(), id, isoNow()};
//   Arrangement::save(saved);
//   ...
//   plat::Dict r = Arrangement::restore(saved, false);
//   if (Arrangement::matches(saved)) Arrangement::clear();
//
// A display is found again by its saved id when that id still carries the
// saved identity (vendor, model, serial), else by identity alone. Within one
// restore or comparison pass a display matched to one saved place is not
// matched to another, so two identical monitors do not both resolve to the
// first.
//
// Threads: any; no locks, no state between calls (the file is the state).

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "platform/core/value.h"

namespace pelio {

struct DisplayPlace {
  uint32_t id = 0;
  uint32_t vendor = 0;
  uint32_t model = 0;
  uint32_t serial = 0;
  int32_t x = 0;
  int32_t y = 0;
  bool isVirtual = false;  // "virtual" in the file
  friend bool operator==(const DisplayPlace&, const DisplayPlace&) = default;
};

struct SavedArrangement {
  uint32_t main = 0;
  std::vector<DisplayPlace> displays;
  std::string session;
  std::string saved;  // ISO-8601 UTC with milliseconds
  friend bool operator==(const SavedArrangement&, const SavedArrangement&) = default;
};

namespace Arrangement {

// Paths::support() / "session-display-arrangement.json".
std::filesystem::path file();

// One place per on-line display, in list order; `virtual` only for `virtualID`.
std::vector<DisplayPlace> places(std::optional<uint32_t> virtualID = std::nullopt);

// Per on-line display: {"id", "origin": [x, y], "size": [w, h], "main"}.
plat::Array describe();

// The file's text: compact JSON, keys in field order (not sorted).
std::string encode(const SavedArrangement& saved);
// Any key order; every key required with its type and range; extra keys ignored.
std::optional<SavedArrangement> decode(std::string_view text);

// Writes the file atomically (a fresh temporary file, then a rename),
// following no symlink; false after "cannot save display arrangement: ...".
bool save(const SavedArrangement& saved);
// Nothing when the file is missing; a file that is there but unreadable or
// not a valid record is logged once and counts as none.
std::optional<SavedArrangement> load();
// Deletes the file; failures are ignored.
void clear();

// The on-line display the place stands for, skipping the ids in `taken`.
std::optional<uint32_t> find(const DisplayPlace& place, const std::set<uint32_t>& taken = {});

// Moves the found displays back to their saved origins (virtual places only
// with `includeVirtual`): {"changed": false, "after"} when all are in place,
// {"changed": true, "complete": code, "after"}, or {"error": ...}.
plat::Dict restore(const SavedArrangement& saved, bool includeVirtual);
// Whether every found non-virtual place is at its origin and the saved main
// display, when found, is main.
bool matches(const SavedArrangement& saved);
// Shifts every display so `displayID` sits at (0, 0): {"complete",
// "originErrors", "virtualIsMain", "after"} or {"error": ...}.
plat::Dict makeMain(uint32_t displayID);

}  // namespace Arrangement

// Where the start-time restoration reports: the agent's event log.
using ArrangementEvents = std::function<void(std::string_view kind, plat::Dict fields)>;

// At the agent's start: when a saved arrangement is left from an unclean
// end, restores it (virtual displays aside), logs the result, emits
// "display-restored-after-crash" {"session", "matches"} and deletes the
// file when the desktop matches. Does nothing without a valid file.
void restoreArrangementAfterCrash(const ArrangementEvents& emit);

inline constexpr char kArrangementFileName[] = "session-display-arrangement.json";
inline constexpr char kEventDisplayRestoredAfterCrash[] = "display-restored-after-crash";

}  // namespace pelio
