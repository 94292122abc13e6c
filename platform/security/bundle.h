#pragma once

// An application bundle: "<Name>.app/Contents/Info.plist",
// "Contents/MacOS/<exe>", nested bundles in "Contents/Helpers/<N>.app", and
// our signature in "Contents/Signature/".

#include <filesystem>
#include <optional>
#include <string>

#include "platform/core/value.h"

namespace plat::sec {

class Bundle {
 public:
  explicit Bundle(std::filesystem::path path);

  // The running program's bundle, found afresh on each call:
  //  1. PLAT_BUNDLE when set and not empty;
  //  2. else X.app when /proc/self/exe is X.app/Contents/MacOS/<exe>;
  //  3. else the executable's directory (its info() is then empty).
  static Bundle main();
  // Steps 2 and 3 of main() for a given executable path.
  static Bundle containing(const std::filesystem::path& executable);

  const std::filesystem::path& path() const { return path_; }
  // "file://" + the percent-encoded absolute path, with a trailing "/".
  std::string url() const;
  std::filesystem::path infoPlistPath() const;

  // The Info.plist as a dict (XML or binary property list), read afresh on
  // each call: an empty dict when the file is missing, unreadable, not a
  // property list, or its top level is not a dict.
  Value info() const;
  // "CFBundleIdentifier" when it is a string.
  std::optional<std::string> identifier() const;

 private:
  Bundle(std::filesystem::path path, bool hasInfo);
  std::filesystem::path path_;
  // False for a program that runs outside any bundle: its directory is no
  // bundle, so no Info.plist there speaks for it.
  bool hasInfo_ = true;
};

}  // namespace plat::sec
