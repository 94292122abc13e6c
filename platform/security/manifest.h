#pragma once

// The sealed contents of a bundle (internal): what the signer writes as
// "Contents/Signature/manifest" and what the checker recomputes.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace plat::sec {

inline constexpr char kSignatureDir[] = "Contents/Signature";

struct SealedItem {
  std::string path;    // relative, '/'-separated
  std::string digest;  // SHA-256 hex of the content or link target; "-" for a directory
  std::string mode;    // "100755" executable file, "100644" other file, "40755" directory, "120777" symlink
  friend bool operator==(const SealedItem&, const SealedItem&) = default;
};

struct Manifest {
  std::string identifier;
  std::optional<std::string> team;
  std::vector<SealedItem> items;  // in byte order of path
};

std::string renderManifest(const Manifest& m);
// nullopt when the text is not a manifest we wrote.
std::optional<Manifest> parseManifest(std::string_view text);

struct BundleScan {
  std::vector<SealedItem> items;            // in byte order of path
  std::vector<std::string> unsealable;      // sockets, devices, names with tab or newline
  std::vector<std::string> escapingLinks;   // symlinks that point outside the bundle
};

// The bundles directly under "Contents/Helpers", in name order. A symlinked
// Helpers directory or helper is not followed: it is no nested code.
std::vector<std::filesystem::path> nestedBundles(const std::filesystem::path& bundle);

// Walks the bundle without following symlinks, leaving out the top
// "Contents/Signature" directory. nullopt (and *error) when it cannot be read.
std::optional<BundleScan> scanBundle(const std::filesystem::path& root, std::string* error);

}  // namespace plat::sec
