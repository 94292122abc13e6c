#pragma once

// The command-file protocol of the control directory: which entries are
// command files, the name they are claimed under, their order, and what a
// claimed file must hold to run.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/core/value.h"

namespace pelio {

inline constexpr std::string_view kCommandSuffix = ".cmd.json";
inline constexpr std::string_view kClaimedExtension = "taken";
inline constexpr std::string_view kResultSuffix = ".result.json";

struct CommandFile {
  std::string cmd;
  std::string id;
  plat::Dict args;
};

// Names ending in ".cmd.json" (case-sensitive; hidden names too).
bool isCommandFileName(std::string_view name);

// The name without its last two extensions plus "taken": "job7.cmd.json"
// is claimed as "job7.taken", the hidden ".cmd.json" as ".cmd.taken".
std::string claimedName(std::string_view commandFileName);

// The result file's name for an id: id + ".result.json".
std::string resultName(std::string_view id);

// A name that stays inside its directory: not empty, not "." or "..", no
// "/", no NUL, valid UTF-8.
bool isPlainFileName(std::string_view name);

// The command a claimed file holds, or nullopt for a bad command file: text
// that is not JSON, a top level that is not an object, "cmd" missing or not
// a string, or an id that is not a plain file name. "id" of another kind
// counts as missing and defaults to the file name with every ".cmd.json"
// removed; "args" that is not an object gives an empty dictionary.
std::optional<CommandFile> parseCommandFile(std::string_view fileName, std::string_view text);

// The order names are taken in: ascending Unicode scalar values of each
// name's composed normal form (NFC), so canonically equivalent names compare
// equal; for ASCII this is byte order. Stable: equal names keep the order
// they came in. A name that is not UTF-8 is compared by its bytes.
void sortCommandNames(std::vector<std::string>& names);

// The index of the name sortCommandNames would put first, found in one pass
// without sorting; nullopt for an empty list.
std::optional<size_t> firstCommandName(const std::vector<std::string>& names);

}  // namespace pelio
