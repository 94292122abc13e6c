#pragma once

// Reading and checking our code signature. A signed bundle holds, under
// "Contents/Signature/":
//   "manifest"  - lines "identifier\t<id>", "team\t<TEAM>" (when the leaf has
//                 one), then one "path\tsha256\tmode" line per sealed item
//                 in byte order of the relative path (files by content and
//                 whether they are executable, symlinks by their target
//                 text and never followed, directories with "-"); the top
//                 "Contents/Signature" directory itself is not sealed;
//   "signature" - ECDSA P-256 / SHA-256 over the manifest, by the leaf key (DER);
//   "certs"     - the leaf certificate, then its issuer, as DER one after another.

#include <optional>

#include "platform/core/value.h"
#include "platform/security/requirement.h"
#include "platform/security/static_code.h"
#include "platform/security/status.h"

namespace plat::sec {

// Keys of the signing information dictionary.
inline constexpr char kInfoIdentifier[] = "identifier";      // string
inline constexpr char kInfoTeam[] = "teamid";                // string, absent without a team
inline constexpr char kInfoUnique[] = "unique";              // bytes: SHA-256 of the manifest, first 20
inline constexpr char kInfoCertificates[] = "certificates";  // array of DER bytes, leaf first
inline constexpr char kInfoMainExecutable[] = "main-executable";  // string path, when known

struct SigningInformation {
  Status status = kStatusOK;
  // Present for signed and for unsigned code (then without the signing keys);
  // absent when the signature cannot be read, or under sec.info=unreadable.
  // Knobs: sec.info=noTeam drops the team, noCerts drops the certificate
  // list, emptyCerts leaves it empty.
  std::optional<Value> dict;
};

// Identifier, team, unique and certificates are added only with
// kSigningInformation in flags; the signature is read but not verified.
SigningInformation signingInformation(const StaticCode& code, Flags flags);

// 0 when the signature verifies, every sealed item is as sealed and, when
// given, the requirement is met; otherwise the first failing status of
// status.h. Flags: kCheckNestedCode also verifies each bundle under
// "Contents/Helpers/" against its own signature; kStrictValidate also
// refuses unsealed items and symlinks that leave the bundle.
Status checkValidity(const StaticCode& code, Flags flags, const Requirement* requirement);

}  // namespace plat::sec
