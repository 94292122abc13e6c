/*
 * Turns a path, or the running program's main bundle, into a StaticCode whose kind comes from a
 * single stat call. self() and staticSelf() both end in fromPath(), so the same path checks apply
 * to them.
 */
#include "platform/security/static_code.h"

#include <sys/stat.h>

#include "platform/security/bundle.h"
#include "platform/security/sec_knobs.h"

namespace plat::sec {
namespace {

constexpr Status kStatusNoSuchCode = -67065;

}  // namespace

Status StaticCode::copySelf() {
  if (knobIs("sec.self", "fail")) return kStatusNoSuchCode;
  return kStatusOK;
}

std::optional<StaticCode> StaticCode::staticSelf() {
  if (knobIs("sec.staticSelf", "none")) return std::nullopt;
  return fromPath(Bundle::main().path());
}

std::optional<StaticCode> StaticCode::self() {
  if (copySelf() != kStatusOK) return std::nullopt;
  return staticSelf();
}

std::optional<StaticCode> StaticCode::fromPath(const std::filesystem::path& p, std::string* error) {
  struct stat st {};
  if (p.empty() || ::stat(p.c_str(), &st) != 0 || !(S_ISDIR(st.st_mode) || S_ISREG(st.st_mode))) {
    if (error) *error = "cannot open " + p.string();
    return std::nullopt;
  }
  auto path = p;
  // A trailing slash leaves the filename empty, so "/a/B/" is stored as "/a/B"; "/" is its own
  // parent and stays unchanged.
  if (!path.has_filename() && path.has_parent_path()) path = path.parent_path();
  return StaticCode(std::move(path), S_ISDIR(st.st_mode));
}

}  // namespace plat::sec
