/*
 * Reads a bundle's stored signature to describe it or to check it. signingInformation builds a
 * dictionary without verifying the signature. checkValidity goes through checkBundle, which reads
 * the signature, verifies it, compares the files with the manifest, recurses into nested bundles
 * if asked and tests the requirement last, stopping at the first failure. Both entry points clear
 * OpenSSL's error queue on return.
 */
#include "platform/security/code_signing.h"

#include <openssl/err.h>

#include "platform/security/bundle.h"
#include "platform/security/digest.h"
#include "platform/security/sec_knobs.h"
#include "platform/security/stored_signature.h"

namespace plat::sec {
namespace {

// OpenSSL leaves failure reasons on a per-thread queue; a failed check
// must not leave them for unrelated code to find.
struct ClearOpenSSLErrors {
  ~ClearOpenSSLErrors() { ERR_clear_error(); }
};

// Every sealed item present and unchanged; under strict also nothing
// unsealed and no link out of the bundle.
Status checkSeal(const std::filesystem::path& bundle, const Manifest& manifest, bool strict) {
  auto scan = scanBundle(bundle, nullptr);
  if (!scan) return kStatusSealBroken;
  const auto& now = scan->items;
  const auto& sealed = manifest.items;
  // Merge walk over two lists that must both be sorted by path. With sealed a, c and found a, b,
  // c, the b is extra: strict fails, otherwise only j moves on. A sealed path with no partner
  // fails in either mode.
  size_t i = 0, j = 0;
  while (i < sealed.size() || j < now.size()) {
    if (j == now.size() || (i < sealed.size() && sealed[i].path < now[j].path))
      return kStatusSealBroken;  // missing
    if (i == sealed.size() || now[j].path < sealed[i].path) {
      if (strict) return kStatusSealBroken;  // extra
      ++j;
      continue;
    }
    if (!(sealed[i] == now[j])) return kStatusSealBroken;  // changed
    ++i, ++j;
  }
  if (strict && (!scan->unsealable.empty() || !scan->escapingLinks.empty())) return kStatusSealBroken;
  return kStatusOK;
}

Status checkBundle(const std::filesystem::path& bundle, Flags flags, const Requirement* requirement, int depth) {
  StoredSignature sig;
  if (Status s = readSignature(bundle, &sig); s != kStatusOK) return s;
  // This must precede the seal check: the manifest says something about the files only once its
  // signature has verified.
  if (Status s = verifySignature(sig); s != kStatusOK) return s;
  if (Status s = checkSeal(bundle, sig.manifest, (flags & kStrictValidate) != 0); s != kStatusOK) return s;
  // The outermost bundle has depth 0, so one at depth 9 fails here even if it has no nested
  // bundles.
  if ((flags & kCheckNestedCode) != 0) {
    // Nesting deeper than this is not something our signer makes.
    if (depth > 8) return kStatusSealBroken;
    // Nested bundles get no requirement, and whatever fails inside one is reported as a broken
    // seal of this bundle.
    for (const auto& nested : nestedBundles(bundle))
      if (checkBundle(nested, flags, nullptr, depth + 1) != kStatusOK) return kStatusSealBroken;
  }
  if (requirement != nullptr) {
    // Certificate 0 is the leaf and 1 its issuer; sig must hold both by now.
    SignedFacts facts{sig.manifest.identifier, sig.manifest.team, hexUpper(sha1(sig.certificates[0])),
                      hexUpper(sha1(sig.certificates[1]))};
    if (!requirement->isMetBy(facts)) return kStatusRequirementFailed;
  }
  return kStatusOK;
}

}  // namespace

SigningInformation signingInformation(const StaticCode& code, Flags flags) {
  // Declared first, so it is destroyed last and clears errors left by anything below.
  ClearOpenSSLErrors clear;
  if (knobIs("sec.info", "unreadable")) return {kStatusBadSignature, std::nullopt};
  Dict dict;
  if (code.isBundle()) {
    Bundle bundle(code.path());
    Value info = bundle.info();
    if (const Value* exe = info.find("CFBundleExecutable"); exe != nullptr && exe->isString())
      dict[kInfoMainExecutable] = (code.path() / "Contents" / "MacOS" / *exe->asString()).string();
  } else {
    dict[kInfoMainExecutable] = code.path().string();
  }
  StoredSignature sig;
  Status s = code.isBundle() ? readSignature(code.path(), &sig) : kStatusUnsigned;
  // Unsigned code still has information, just none about a signature, as on
  // the original platform.
  if (s == kStatusUnsigned) return {kStatusOK, Value(std::move(dict))};
  if (s != kStatusOK) return {s, std::nullopt};

  auto unique = sha256(sig.manifestText);
  dict[kInfoUnique] = Bytes(unique.begin(), unique.begin() + 20);
  if ((flags & kSigningInformation) != 0) {
    dict[kInfoIdentifier] = sig.manifest.identifier;
    if (sig.manifest.team && !knobIs("sec.info", "noTeam")) dict[kInfoTeam] = *sig.manifest.team;
    if (!knobIs("sec.info", "noCerts")) {
      Array certs;
      if (!knobIs("sec.info", "emptyCerts"))
        for (auto& der : sig.certificates) certs.emplace_back(std::move(der));
      dict[kInfoCertificates] = std::move(certs);
    }
  }
  return {kStatusOK, Value(std::move(dict))};
}

Status checkValidity(const StaticCode& code, Flags flags, const Requirement* requirement) {
  ClearOpenSSLErrors clear;
  // Unlike signingInformation, which returns kStatusOK for unsigned code, this reports it as a
  // failure.
  if (!code.isBundle()) return kStatusUnsigned;
  return checkBundle(code.path(), flags, requirement, 0);
}

}  // namespace plat::sec
