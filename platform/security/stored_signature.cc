/*
 * Loads a bundle's signature files and checks them in two separate steps. readSignature() judges
 * only presence and form, filling a StoredSignature; verifySignature() then does the cryptography
 * on that value without touching the disk again. A caller needs both to succeed before relying on
 * the manifest.
 */
#include "platform/security/stored_signature.h"

#include <openssl/evp.h>
#include <openssl/x509.h>
#include <sys/stat.h>

#include "platform/security/certificate.h"
#include "platform/security/file_io.h"
#include "platform/security/openssl_handles.h"
#include "platform/security/status.h"

namespace plat::sec {
namespace {

X509Ptr parse(const Bytes& der) {
  const unsigned char* p = der.data();
  return X509Ptr(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
}

}  // namespace

// Certificates parsed before a bad one stay in *out even when the result is false, and an empty
// blob is false too.
bool splitCertificates(const std::string& blob, std::vector<Bytes>* out) {
  const auto* p = reinterpret_cast<const unsigned char*>(blob.data());
  const auto* end = p + blob.size();
  while (p < end) {
    const unsigned char* start = p;
    // d2i_X509 moves p past the certificate it read, so start to p is exactly that certificate's
    // DER and the next pass begins at its successor.
    X509Ptr cert(d2i_X509(nullptr, &p, static_cast<long>(end - p)));
    if (!cert || p <= start) return false;
    out->emplace_back(start, p);
  }
  return !out->empty();
}

Status readSignature(const std::filesystem::path& bundle, StoredSignature* out) {
  const auto dir = bundle / kSignatureDir;
  struct stat st {};
  // lstat does not follow links, so a symlink here is a bad signature, not a directory to read.
  if (::lstat(dir.c_str(), &st) != 0) return kStatusUnsigned;
  if (!S_ISDIR(st.st_mode)) return kStatusBadSignature;
  auto manifest = readSmallFile(dir / "manifest", kMaxSealFileBytes);
  auto signature = readSmallFile(dir / "signature", 4096);
  auto certs = readSmallFile(dir / "certs", 1u << 20);
  if (!manifest || !signature || !certs || signature->empty()) return kStatusBadSignature;
  auto parsed = parseManifest(*manifest);
  if (!parsed) return kStatusBadSignature;
  std::vector<Bytes> chain;
  if (!splitCertificates(*certs, &chain) || chain.size() != 2) return kStatusBadSignature;
  // *out is written only from here on, so a failed read leaves the caller's value untouched.
  out->manifestText = std::move(*manifest);
  out->manifest = std::move(*parsed);
  out->signature.assign(signature->begin(), signature->end());
  out->certificates = std::move(chain);
  return kStatusOK;
}

Status verifySignature(const StoredSignature& sig) {
  if (sig.certificates.size() != 2) return kStatusBadSignature;
  X509Ptr leaf = parse(sig.certificates[0]);
  X509Ptr issuer = parse(sig.certificates[1]);
  if (!leaf || !issuer) return kStatusBadSignature;
  // Both keys are borrowed from their certificates and must not be freed here; leaf and issuer
  // have to outlive their use.
  EVP_PKEY* issuerKey = X509_get0_pubkey(issuer.get());
  EVP_PKEY* leafKey = X509_get0_pubkey(leaf.get());
  if (issuerKey == nullptr || leafKey == nullptr) return kStatusBadSignature;
  if (X509_verify(leaf.get(), issuerKey) != 1) return kStatusBadSignature;

  MdCtxPtr ctx(EVP_MD_CTX_new());
  if (!ctx || EVP_DigestVerifyInit(ctx.get(), nullptr, EVP_sha256(), nullptr, leafKey) != 1)
    return kStatusBadSignature;
  const auto* text = reinterpret_cast<const unsigned char*>(sig.manifestText.data());
  // The signature covers the manifest's raw bytes, which is why manifestText is kept beside the
  // parsed form.
  if (EVP_DigestVerify(ctx.get(), sig.signature.data(), sig.signature.size(), text, sig.manifestText.size()) != 1)
    return kStatusBadSignature;

  // The team the manifest claims must be the one the certificate vouches for.
  auto cert = Certificate::fromDER(sig.certificates[0]);
  if (!cert || cert->organizationalUnit() != sig.manifest.team) return kStatusBadSignature;
  return kStatusOK;
}

}  // namespace plat::sec
