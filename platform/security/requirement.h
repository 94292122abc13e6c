#pragma once

// A code requirement in our small grammar:
//
//   clause ("and" clause)*
//   clause := identifier "<id>" | team "<TEAM>" | leaf H"<sha1>" | anchor H"<sha1>"
//
// met when every clause matches the signature: the signed identifier, the
// leaf certificate's team (its OU), the SHA-1 of the leaf's DER, the SHA-1
// of the certificate that issued the leaf (the build CA). Hex digits are
// compared without regard to case.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/core/error.h"
#include "platform/security/static_code.h"

namespace plat::sec {

// What a valid signature states, for matching against a requirement.
struct SignedFacts {
  std::string identifier;
  std::optional<std::string> team;
  std::string leafSHA1;    // upper-case hex
  std::string anchorSHA1;  // upper-case hex
};

class Requirement {
 public:
  enum class Subject { identifier, team, leaf, anchor };
  struct Clause {
    Subject subject;
    std::string value;
  };

  static Requirement fromClauses(std::vector<Clause> clauses) {
    Requirement r;
    r.clauses_ = std::move(clauses);
    return r;
  }
  // nullopt (and *error set) for text outside the grammar.
  static std::optional<Requirement> parse(std::string_view text, std::string* error = nullptr);

  // The canonical text; nullopt under the knob sec.drText=none.
  std::optional<std::string> text() const;
  bool isMetBy(const SignedFacts& facts) const;
  const std::vector<Clause>& clauses() const { return clauses_; }

 private:
  std::vector<Clause> clauses_;
};

// The requirement that names this code: identifier, team (when the
// signature has one) and the anchor that issued the leaf, so another
// certificate that merely claims the same team does not satisfy it.
// nullopt for unsigned or invalid code, or under the knob sec.dr=none;
// *status tells why (0 when a requirement was given).
std::optional<Requirement> designatedRequirement(const StaticCode& code, Status* status = nullptr);

}  // namespace plat::sec
