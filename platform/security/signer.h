#pragma once

// Signing a bundle (the build's platsign tool, and tests that make their own
// signed, unsigned and tampered bundles). See code_signing.h for the layout.

#include <filesystem>
#include <optional>
#include <string>

#include "platform/core/error.h"

namespace plat::sec {

struct SigningIdentityFiles {
  std::filesystem::path key;   // the leaf's private key, PEM
  std::filesystem::path cert;  // the leaf certificate, PEM (its OU is the team)
  std::filesystem::path ca;    // the issuing CA's certificate, PEM
};

// Signs the bundle at `bundle` under `identifier`, replacing an existing
// signature. Bundles under "Contents/Helpers/*.app" are signed first, each
// under its Info.plist's "CFBundleIdentifier" (or identifier + "." + its
// name without ".app"). Error domain "plat.sec".
std::optional<Error> signBundle(const std::filesystem::path& bundle, const std::string& identifier,
                                const SigningIdentityFiles& identity);

// Makes a CA and a leaf signed by it (EC P-256) in `dir`: "ca.key.pem",
// "ca.cert.pem", "leaf.key.pem", "leaf.cert.pem"; the leaf's CN is
// "<name> (<team>)", its OU the team. For tests that need "another team";
// the build makes its own with the openssl CLI in the same layout.
std::optional<Error> makeSigningIdentity(const std::filesystem::path& dir, const std::string& name,
                                         const std::string& team, SigningIdentityFiles* out = nullptr);

}  // namespace plat::sec
