#pragma once

// File operations with the original platform's semantics where Linux
// differs: a move never replaces an existing target (rename(2) would).
// Every operation returns nullopt on success, or an Error with domain
// "posix", the errno as code and error_code.message() as text, prefixed by
// nothing: callers add the path if they print one.
//
// Knob "rt.fs.<op>.fail=<errno>" (op: move, copy, remove, replace) fails that
// operation without touching the disk; CI runs as root, where permission
// tricks do not fail.

#include <filesystem>
#include <optional>

#include "platform/core/error.h"

namespace plat::rt {

// Fails with EEXIST when `to` exists (renameat2 RENAME_NOREPLACE; on a file
// system without it, link+unlink; across devices, copy then remove).
std::optional<Error> moveItem(const std::filesystem::path& from, const std::filesystem::path& to);

// Recursive copy; symlinks are copied as links. Fails when `to` exists.
std::optional<Error> copyItem(const std::filesystem::path& from, const std::filesystem::path& to);

// Recursive removal. A missing path is an error (ENOENT).
std::optional<Error> removeItem(const std::filesystem::path& path);

// Atomically puts `from` in place of `to` (rename(2), replacing).
std::optional<Error> replaceItem(const std::filesystem::path& from, const std::filesystem::path& to);

}  // namespace plat::rt
