/*
 * Checks DER bytes by parsing them with OpenSSL and reads names from the subject. fromDER keeps
 * the bytes, not the parsed object, so both subject queries parse them again through subjectEntry.
 */
#include "platform/security/certificate.h"

#include <openssl/x509.h>

#include "platform/core/knob.h"
#include "platform/security/openssl_handles.h"

namespace plat::sec {
namespace {

X509Ptr parseDER(const Bytes& der) {
  // d2i_X509 moves p past what it consumed, which lets the check below compare p with the end of
  // the bytes.
  const unsigned char* p = der.data();
  X509Ptr cert(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
  // Trailing bytes mean the blob was not one certificate.
  if (cert && p != der.data() + der.size()) cert.reset();
  return cert;
}

std::optional<std::string> subjectEntry(const Bytes& der, int nid) {
  X509Ptr cert = parseDER(der);
  if (!cert) return std::nullopt;
  X509_NAME* name = X509_get_subject_name(cert.get());
  // -1 starts the search before the first entry, so the first match wins when the subject repeats
  // this field.
  int index = X509_NAME_get_index_by_NID(name, nid, -1);
  if (index < 0) return std::nullopt;
  ASN1_STRING* data = X509_NAME_ENTRY_get_data(X509_NAME_get_entry(name, index));
  unsigned char* utf8 = nullptr;
  int len = ASN1_STRING_to_UTF8(&utf8, data);
  if (len < 0) return std::nullopt;
  // OpenSSL allocated utf8; the text is copied by length, then the buffer is freed.
  std::string text(reinterpret_cast<char*>(utf8), static_cast<size_t>(len));
  OPENSSL_free(utf8);
  return text;
}

}  // namespace

std::optional<Certificate> Certificate::fromDER(Bytes der) {
  if (der.empty() || !parseDER(der)) return std::nullopt;
  return Certificate(std::move(der));
}

std::optional<std::string> Certificate::subjectSummary() const {
  if (knob::peek("sec.summary") == "none") {
    knob::take("sec.summary");
    return std::nullopt;
  }
  return subjectEntry(der_, NID_commonName);
}

std::optional<std::string> Certificate::organizationalUnit() const {
  return subjectEntry(der_, NID_organizationalUnitName);
}

}  // namespace plat::sec
