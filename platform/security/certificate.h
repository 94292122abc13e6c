#pragma once

// An X.509 certificate as the signing information carries it (DER bytes).

#include <optional>
#include <string>

#include "platform/core/value.h"

namespace plat::sec {

class Certificate {
 public:
  // nullopt when the bytes are not one DER certificate.
  static std::optional<Certificate> fromDER(Bytes der);

  // The subject's common name; nullopt when it has none, or under the
  // knob sec.summary=none.
  std::optional<std::string> subjectSummary() const;
  // The subject's organisational unit: the signing team.
  std::optional<std::string> organizationalUnit() const;
  const Bytes& der() const { return der_; }

 private:
  explicit Certificate(Bytes der) : der_(std::move(der)) {}
  Bytes der_;
};

}  // namespace plat::sec
