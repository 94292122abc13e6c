#pragma once

// The signature files of one bundle, read and checked (internal).

#include <filesystem>
#include <string>
#include <vector>

#include "platform/core/error.h"
#include "platform/core/value.h"
#include "platform/security/manifest.h"

namespace plat::sec {

struct StoredSignature {
  std::string manifestText;
  Manifest manifest;
  Bytes signature;
  std::vector<Bytes> certificates;  // leaf first, then its issuer
};

// 0 and *out filled; kStatusUnsigned when the bundle has no signature
// directory; kStatusBadSignature when its files are missing or malformed.
Status readSignature(const std::filesystem::path& bundle, StoredSignature* out);

// 0 when the leaf's key signed the manifest, the issuer signed the leaf, and
// the manifest's team is the leaf's OU; else kStatusBadSignature.
Status verifySignature(const StoredSignature& sig);

// Splits concatenated DER certificates; false when the bytes are not that.
bool splitCertificates(const std::string& blob, std::vector<Bytes>* out);

}  // namespace plat::sec
