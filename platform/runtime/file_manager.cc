/*
 * Moves, copies, removes and replaces file system items, giving nullopt on success and a "posix"
 * error otherwise. Each public call first looks for an injected failure, then does the work
 * through system calls or the copyTree and removeTree helpers. Moving and copying refuse an
 * existing target, while replacing overwrites it.
 */
#include "platform/runtime/file_manager.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

#include <string>
#include <system_error>

#include "platform/core/knob.h"

namespace plat::rt {
namespace fs = std::filesystem;
namespace {

Error fromCode(const std::error_code& ec) { return Error{"posix", ec.value(), ec.message()}; }
Error fromErrno(int err) { return fromCode(std::error_code(err, std::generic_category())); }

// "rt.fs.<op>.fail=<errno>": the operation fails before touching the disk.
std::optional<Error> injected(const char* op) {
  // For op "copy" the knob is rt.fs.copy.fail; a value of 28 returns an error with code 28.
  std::string name = std::string("rt.fs.") + op + ".fail";
  if (auto err = knob::takeInt(name)) return fromErrno(static_cast<int>(*err));
  return std::nullopt;
}

bool pathExists(const fs::path& p) {
  std::error_code ec;
  // Looks at the link itself, so a dangling symlink counts as existing and blocks a copy onto its
  // name.
  return fs::exists(fs::symlink_status(p, ec));
}

std::optional<Error> copyTree(const fs::path& from, const fs::path& to) {
  std::error_code ec;
  fs::file_status st = fs::symlink_status(from, ec);
  if (ec) return fromCode(ec);
  if (!fs::exists(st)) return fromErrno(ENOENT);
  if (pathExists(to)) return fromErrno(EEXIST);
  if (fs::is_symlink(st)) {
    fs::copy_symlink(from, to, ec);
  } else if (fs::is_directory(st)) {
    // Links inside the tree are recreated as links; without copy_symlinks their targets would be
    // copied instead.
    fs::copy(from, to, fs::copy_options::recursive | fs::copy_options::copy_symlinks, ec);
  } else {
    fs::copy_file(from, to, fs::copy_options::none, ec);
  }
  if (ec) return fromCode(ec);
  return std::nullopt;
}

std::optional<Error> removeTree(const fs::path& p) {
  // remove_all treats a missing path as success with nothing removed, so ENOENT has to be raised
  // here.
  if (!pathExists(p)) return fromErrno(ENOENT);
  std::error_code ec;
  fs::remove_all(p, ec);
  if (ec) return fromCode(ec);
  return std::nullopt;
}

}  // namespace

std::optional<Error> moveItem(const fs::path& from, const fs::path& to) {
  if (auto e = injected("move")) return e;
  if (renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return std::nullopt;
  // Saved at once, since later calls may overwrite errno.
  int err = errno;
  if (err == EINVAL) {
    // A file system without RENAME_NOREPLACE: link(2) refuses an existing
    // target just the same. Directories cannot be linked; for them the
    // existence check and rename leave a small window, the best possible.
    std::error_code ec;
    if (fs::is_directory(fs::symlink_status(from, ec))) {
      if (pathExists(to)) return fromErrno(EEXIST);
      if (rename(from.c_str(), to.c_str()) != 0) return fromErrno(errno);
      return std::nullopt;
    }
    if (link(from.c_str(), to.c_str()) != 0) return fromErrno(errno);
    // The new name exists before the old one goes, so the file is never without a name.
    if (unlink(from.c_str()) != 0) return fromErrno(errno);
    return std::nullopt;
  }
  // A rename cannot cross file systems, so the move becomes a copy followed by a removal.
  if (err == EXDEV) {
    if (pathExists(to)) return fromErrno(EEXIST);
    // Calls the helper directly, so the "copy" knob has no effect on a move.
    if (auto e = copyTree(from, to)) {
      // Half a copy is worse than none; but an EEXIST target is someone
      // else's and stays.
      if (e->code != EEXIST) {
        std::error_code ignored;
        fs::remove_all(to, ignored);
      }
      return e;
    }
    // Reached only after a complete copy; a failed one leaves the source untouched.
    return removeTree(from);
  }
  return fromErrno(err);
}

std::optional<Error> copyItem(const fs::path& from, const fs::path& to) {
  if (auto e = injected("copy")) return e;
  return copyTree(from, to);
}

std::optional<Error> removeItem(const fs::path& path) {
  if (auto e = injected("remove")) return e;
  return removeTree(path);
}

std::optional<Error> replaceItem(const fs::path& from, const fs::path& to) {
  if (auto e = injected("replace")) return e;
  // Plain rename swaps an existing file in one step, so readers find the old or the new one.
  // Across file systems it fails with EXDEV, and no copy is tried.
  if (rename(from.c_str(), to.c_str()) != 0) return fromErrno(errno);
  return std::nullopt;
}

}  // namespace plat::rt
