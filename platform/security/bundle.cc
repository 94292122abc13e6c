/*
 * Locates application bundles and reads their property list. main picks a path from the
 * environment or from the running executable, and containing decides by directory names alone
 * whether that executable sits in a bundle. The private constructor normalises the path and
 * records whether an Info.plist may be read; info, and identifier through it, obey that flag.
 */
#include "platform/security/bundle.h"

#include <unistd.h>

#include <cstdlib>
#include <system_error>

#include "platform/security/property_list.h"

namespace plat::sec {
namespace {

std::filesystem::path absoluteOrSelf(const std::filesystem::path& p) {
  std::error_code ec;
  auto a = std::filesystem::absolute(p, ec);
  return ec ? p : a.lexically_normal();
}

std::optional<std::filesystem::path> ownExecutable() {
  char buf[4096];
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) return std::nullopt;
  // readlink adds no terminating NUL, so the string is built from the returned length.
  return std::filesystem::path(std::string(buf, static_cast<size_t>(n)));
}

}  // namespace

Bundle::Bundle(std::filesystem::path path) : Bundle(std::move(path), true) {}

Bundle::Bundle(std::filesystem::path path, bool hasInfo) : path_(absoluteOrSelf(path)), hasInfo_(hasInfo) {
  // "X.app/" and "X.app" name the same bundle.
  if (!path_.has_filename() && path_.has_parent_path()) path_ = path_.parent_path();
}

Bundle Bundle::main() {
  if (const char* env = std::getenv("PLAT_BUNDLE"); env != nullptr && *env != '\0') return Bundle(env);
  auto exe = ownExecutable();
  if (!exe) return Bundle(std::filesystem::current_path(), false);
  return containing(*exe);
}

Bundle Bundle::containing(const std::filesystem::path& executable) {
  const auto macos = executable.parent_path();
  const auto contents = macos.parent_path();
  const auto app = contents.parent_path();
  if (macos.filename() == "MacOS" && contents.filename() == "Contents" && app.extension() == ".app")
    return Bundle(app);
  return Bundle(macos, false);
}

std::string Bundle::url() const {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out = "file://";
  // unsigned char keeps bytes above 127 positive for the shift and index below: 0xC3 gives "%C3",
  // and a space (0x20) gives "%20".
  for (unsigned char c : path_.string()) {
    const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                       c == '/' || c == '-' || c == '.' || c == '_' || c == '~';
    if (plain) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  // The root path already ends in a slash and gets no second one.
  if (out.back() != '/') out += '/';
  return out;
}

std::filesystem::path Bundle::infoPlistPath() const { return path_ / "Contents" / "Info.plist"; }

Value Bundle::info() const {
  if (!hasInfo_) return Value(Dict{});
  auto v = readPropertyList(infoPlistPath());
  if (!v || !v->isDict()) return Value(Dict{});
  return std::move(*v);
}

std::optional<std::string> Bundle::identifier() const {
  // id points into v, so v must outlive it; the string is copied out on return.
  Value v = info();
  const Value* id = v.find("CFBundleIdentifier");
  if (id == nullptr || !id->isString()) return std::nullopt;
  return *id->asString();
}

}  // namespace plat::sec
