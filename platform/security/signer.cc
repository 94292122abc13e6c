#include "platform/security/signer.h"

#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509v3.h>
#include <sys/stat.h>

#include <cstdio>

#include "platform/security/bundle.h"
#include "platform/security/certificate.h"
#include "platform/security/file_io.h"
#include "platform/security/manifest.h"
#include "platform/security/openssl_handles.h"

namespace plat::sec {
namespace {

constexpr char kDomain[] = "plat.sec";

Error failure(const std::string& text) {
  // The reason OpenSSL left, if any, makes the text actionable.
  unsigned long code = ERR_get_error();
  std::string full = text;
  if (code != 0) {
    char buf[256];
    ERR_error_string_n(code, buf, sizeof buf);
    full += " (" + std::string(buf) + ")";
  }
  ERR_clear_error();
  return Error{kDomain, 1, full};
}

struct FileFree { void operator()(FILE* f) const { std::fclose(f); } };
using FilePtr = std::unique_ptr<FILE, FileFree>;

FilePtr openRead(const std::filesystem::path& p) { return FilePtr(std::fopen(p.c_str(), "rbe")); }

X509Ptr readCert(const std::filesystem::path& p) {
  FilePtr f = openRead(p);
  if (!f) return nullptr;
  return X509Ptr(PEM_read_X509(f.get(), nullptr, nullptr, nullptr));
}

Bytes toDER(X509* cert) {
  unsigned char* out = nullptr;
  int len = i2d_X509(cert, &out);
  if (len <= 0) return {};
  Bytes der(out, out + len);
  OPENSSL_free(out);
  return der;
}

std::optional<Error> signOne(const std::filesystem::path& bundle, const std::string& identifier,
                             const SigningIdentityFiles& identity, int depth) {
  namespace fs = std::filesystem;
  std::error_code ec;
  if (!fs::is_directory(bundle / "Contents", ec)) return failure("not a bundle: " + bundle.string());
  if (identifier.empty() || identifier.find_first_of("\t\n") != std::string::npos)
    return failure("bad identifier \"" + identifier + "\"");
  if (depth > 8) return failure("bundles nested too deeply at " + bundle.string());

  // Nested code first: the outer seal then covers the nested signatures.
  for (const auto& inner : nestedBundles(bundle)) {
    std::string innerId = identifier + "." + inner.stem().string();
    if (auto id = Bundle(inner).identifier()) innerId = *id;
    if (auto err = signOne(inner, innerId, identity, depth + 1)) return err;
  }

  FilePtr keyFile = openRead(identity.key);
  if (!keyFile) return failure("cannot read key " + identity.key.string());
  PkeyPtr key(PEM_read_PrivateKey(keyFile.get(), nullptr, nullptr, nullptr));
  if (!key) return failure("not a private key: " + identity.key.string());
  X509Ptr leaf = readCert(identity.cert);
  if (!leaf) return failure("not a certificate: " + identity.cert.string());
  X509Ptr ca = readCert(identity.ca);
  if (!ca) return failure("not a certificate: " + identity.ca.string());
  if (X509_check_private_key(leaf.get(), key.get()) != 1)
    return failure("key does not match " + identity.cert.string());
  if (X509_verify(leaf.get(), X509_get0_pubkey(ca.get())) != 1)
    return failure(identity.ca.string() + " did not issue " + identity.cert.string());

  const Bytes leafDER = toDER(leaf.get());
  const Bytes caDER = toDER(ca.get());
  auto leafCert = Certificate::fromDER(leafDER);
  if (!leafCert || caDER.empty()) return failure("cannot encode the certificates");

  const fs::path sigDir = bundle / kSignatureDir;
  fs::remove_all(sigDir, ec);
  if (ec) return failure("cannot remove " + sigDir.string() + ": " + ec.message());

  std::string error;
  auto scan = scanBundle(bundle, &error);
  if (!scan) return failure(error);
  if (!scan->unsealable.empty()) return failure("cannot seal " + scan->unsealable.front());
  Manifest manifest{identifier, leafCert->organizationalUnit(), std::move(scan->items)};
  const std::string text = renderManifest(manifest);

  MdCtxPtr ctx(EVP_MD_CTX_new());
  size_t sigLen = 0;
  if (!ctx || EVP_DigestSignInit(ctx.get(), nullptr, EVP_sha256(), nullptr, key.get()) != 1 ||
      EVP_DigestSign(ctx.get(), nullptr, &sigLen, reinterpret_cast<const unsigned char*>(text.data()),
                     text.size()) != 1)
    return failure("cannot sign");
  std::string signature(sigLen, '\0');
  if (EVP_DigestSign(ctx.get(), reinterpret_cast<unsigned char*>(signature.data()), &sigLen,
                     reinterpret_cast<const unsigned char*>(text.data()), text.size()) != 1)
    return failure("cannot sign");
  signature.resize(sigLen);

  std::string certs(leafDER.begin(), leafDER.end());
  certs.append(caDER.begin(), caDER.end());
  if (::mkdir(sigDir.c_str(), 0755) != 0) return failure("cannot create " + sigDir.string());
  if (!writeFile(sigDir / "manifest", text) || !writeFile(sigDir / "signature", signature) ||
      !writeFile(sigDir / "certs", certs))
    return failure("cannot write " + sigDir.string());
  return std::nullopt;
}

bool addName(X509_NAME* name, const char* field, const std::string& value) {
  return X509_NAME_add_entry_by_txt(name, field, MBSTRING_UTF8, reinterpret_cast<const unsigned char*>(value.c_str()),
                                    -1, -1, 0) == 1;
}

bool addExtension(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX v3;
  X509V3_set_ctx_nodb(&v3);
  X509V3_set_ctx(&v3, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &v3, nid, value);
  if (ext == nullptr) return false;
  bool ok = X509_add_ext(cert, ext, -1) == 1;
  X509_EXTENSION_free(ext);
  return ok;
}

X509Ptr makeCert(EVP_PKEY* key, X509* issuer, EVP_PKEY* issuerKey, const std::string& cn, const std::string& team,
                 bool isCA) {
  X509Ptr cert(X509_new());
  if (!cert) return nullptr;
  unsigned char serial[16];
  if (RAND_bytes(serial, sizeof serial) != 1) return nullptr;
  serial[0] &= 0x7F;
  BIGNUM* bn = BN_bin2bn(serial, sizeof serial, nullptr);
  bool ok = bn != nullptr && BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(cert.get())) != nullptr;
  BN_free(bn);
  X509_NAME* name = X509_get_subject_name(cert.get());
  ok = ok && X509_set_version(cert.get(), 2) == 1 && X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600) &&
       X509_gmtime_adj(X509_getm_notAfter(cert.get()), 10L * 365 * 24 * 3600) &&
       X509_set_pubkey(cert.get(), key) == 1 && addName(name, "CN", cn) && addName(name, "OU", team) &&
       addName(name, "O", team);
  if (!ok) return nullptr;
  X509* issuerCert = issuer != nullptr ? issuer : cert.get();
  if (X509_set_issuer_name(cert.get(), X509_get_subject_name(issuerCert)) != 1) return nullptr;
  ok = addExtension(cert.get(), issuerCert, NID_basic_constraints, isCA ? "critical,CA:TRUE" : "CA:FALSE") &&
       addExtension(cert.get(), issuerCert, NID_key_usage, isCA ? "critical,keyCertSign" : "critical,digitalSignature");
  if (!ok || X509_sign(cert.get(), issuerKey, EVP_sha256()) <= 0) return nullptr;
  return cert;
}

bool writePEM(const std::filesystem::path& p, EVP_PKEY* key, X509* cert) {
  BioPtr bio(BIO_new(BIO_s_mem()));
  if (!bio) return false;
  bool ok = key != nullptr ? PEM_write_bio_PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr) == 1
                           : PEM_write_bio_X509(bio.get(), cert) == 1;
  if (!ok) return false;
  char* data = nullptr;
  long len = BIO_get_mem_data(bio.get(), &data);
  return len > 0 && writeFile(p, std::string_view(data, static_cast<size_t>(len)), key != nullptr ? 0600 : 0644);
}

}  // namespace

std::optional<Error> signBundle(const std::filesystem::path& bundle, const std::string& identifier,
                                const SigningIdentityFiles& identity) {
  auto err = signOne(bundle, identifier, identity, 0);
  ERR_clear_error();
  return err;
}

std::optional<Error> makeSigningIdentity(const std::filesystem::path& dir, const std::string& name,
                                         const std::string& team, SigningIdentityFiles* out) {
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) return failure("cannot create " + dir.string() + ": " + ec.message());
  PkeyPtr caKey(EVP_EC_gen("P-256"));
  PkeyPtr leafKey(EVP_EC_gen("P-256"));
  if (!caKey || !leafKey) return failure("cannot make keys");
  X509Ptr ca = makeCert(caKey.get(), nullptr, caKey.get(), name + " CA (" + team + ")", team, true);
  if (!ca) return failure("cannot make the CA certificate");
  X509Ptr leaf = makeCert(leafKey.get(), ca.get(), caKey.get(), name + " (" + team + ")", team, false);
  if (!leaf) return failure("cannot make the leaf certificate");
  SigningIdentityFiles files{dir / "leaf.key.pem", dir / "leaf.cert.pem", dir / "ca.cert.pem"};
  if (!writePEM(dir / "ca.key.pem", caKey.get(), nullptr) || !writePEM(files.key, leafKey.get(), nullptr) ||
      !writePEM(files.cert, nullptr, leaf.get()) || !writePEM(files.ca, nullptr, ca.get()))
    return failure("cannot write into " + dir.string());
  if (out) *out = files;
  return std::nullopt;
}

}  // namespace plat::sec
