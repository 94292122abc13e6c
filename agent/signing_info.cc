/*
 * Collects the running program's code signature into a dictionary for reporting. signingInfo
 * obtains the running code, then its static form, and hands the signing information to
 * signingKeys, which copies out the fields it finds with the expected type. The designated
 * requirement is queried separately and added last.
 */
#include "agent/signing_info.h"

#include "platform/security/certificate.h"
#include "platform/security/code_signing.h"
#include "platform/security/digest.h"
#include "platform/security/requirement.h"
#include "platform/security/static_code.h"

namespace pelio {

namespace sec = plat::sec;

plat::Dict signingKeys(const plat::Value& information) {
  plat::Dict out;
  if (!information.isDict()) return out;
  // A missing key and a value of another type both become null, so these two keys are present
  // whenever the information is a dictionary.
  auto stringOrNull = [&](const char* key) -> plat::Value {
    const plat::Value* v = information.find(key);
    return v != nullptr && v->isString() ? *v : plat::Value(nullptr);
  };
  out["identifier"] = stringOrNull(sec::kInfoIdentifier);
  out["teamID"] = stringOrNull(sec::kInfoTeam);
  if (const plat::Value* unique = information.find(sec::kInfoUnique); unique != nullptr && unique->isBytes())
    out["cdhash"] = sec::hexLower(unique->asBytes()->data(), unique->asBytes()->size());
  const plat::Value* certs = information.find(sec::kInfoCertificates);
  if (certs != nullptr && certs->isArray() && !certs->asArray()->empty()) {
    const plat::Value& first = certs->asArray()->front();
    plat::Bytes der = first.isBytes() ? *first.asBytes() : plat::Bytes{};
    std::string summary = "?";
    // The "?" stays both when the bytes do not parse as a certificate and when the certificate has
    // no summary.
    if (auto cert = sec::Certificate::fromDER(der))
      if (auto s = cert->subjectSummary()) summary = *s;
    out["leaf"] = summary;
    out["leafSHA1"] = sec::hexUpper(sec::sha1(der));
  }
  return out;
}

plat::Dict signingInfo() {
  if (sec::StaticCode::copySelf() != plat::kStatusOK) return {{"error", "SecCodeCopySelf"}};
  auto code = sec::StaticCode::staticSelf();
  if (!code) return {{"error", "SecCodeCopyStaticCode"}};
  plat::Dict out;
  auto info = sec::signingInformation(*code, sec::kSigningInformation);
  // This assignment replaces the whole dictionary, so keys added before it would be lost.
  if (info.dict) out = signingKeys(*info.dict);
  plat::Status status = plat::kStatusOK;
  if (auto requirement = sec::designatedRequirement(*code, &status); requirement && status == plat::kStatusOK)
    out["designatedRequirement"] = requirement->text().value_or("?");
  return out;
}

}  // namespace pelio
