#include "platform/security/requirement.h"

#include <cctype>

#include "platform/security/certificate.h"
#include "platform/security/digest.h"
#include "platform/security/sec_knobs.h"
#include "platform/security/status.h"
#include "platform/security/stored_signature.h"

namespace plat::sec {
namespace {

constexpr std::pair<Requirement::Subject, std::string_view> kWords[] = {
    {Requirement::Subject::identifier, "identifier"},
    {Requirement::Subject::team, "team"},
    {Requirement::Subject::leaf, "leaf"},
    {Requirement::Subject::anchor, "anchor"},
};

bool isHashSubject(Requirement::Subject s) {
  return s == Requirement::Subject::leaf || s == Requirement::Subject::anchor;
}

std::string upper(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

class Lexer {
 public:
  explicit Lexer(std::string_view s) : s_(s) {}
  void skipSpace() {
    while (i_ < s_.size() && std::isspace(static_cast<unsigned char>(s_[i_]))) ++i_;
  }
  bool atEnd() {
    skipSpace();
    return i_ == s_.size();
  }
  std::string_view word() {
    skipSpace();
    size_t start = i_;
    while (i_ < s_.size() && std::isalpha(static_cast<unsigned char>(s_[i_]))) ++i_;
    return s_.substr(start, i_ - start);
  }
  // A double-quoted text; '"' and '\\' inside are escaped with '\\'.
  std::optional<std::string> quoted() {
    if (i_ >= s_.size() || s_[i_] != '"') return std::nullopt;
    std::string out;
    for (++i_; i_ < s_.size(); ++i_) {
      char c = s_[i_];
      if (c == '"') {
        ++i_;
        return out;
      }
      if (c == '\\') {
        if (++i_ == s_.size()) return std::nullopt;
        c = s_[i_];
      }
      out += c;
    }
    return std::nullopt;
  }
  bool peekIs(char c) const { return i_ < s_.size() && s_[i_] == c; }
  void advance() { ++i_; }

 private:
  std::string_view s_;
  size_t i_ = 0;
};

std::string quote(const std::string& s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

}  // namespace

std::optional<Requirement> Requirement::parse(std::string_view text, std::string* error) {
  auto fail = [&](std::string why) -> std::optional<Requirement> {
    if (error) *error = std::move(why);
    return std::nullopt;
  };
  Lexer lex(text);
  Requirement r;
  for (;;) {
    std::string_view w = lex.word();
    const Subject* subject = nullptr;
    for (const auto& [s, name] : kWords)
      if (w == name) subject = &s;
    if (subject == nullptr) return fail("expected identifier, team, leaf or anchor");
    lex.skipSpace();
    if (isHashSubject(*subject)) {
      if (!lex.peekIs('H')) return fail("expected H\"<sha1>\"");
      lex.advance();
    }
    auto value = lex.quoted();
    if (!value) return fail("expected a quoted text");
    if (isHashSubject(*subject)) {
      if (value->size() != 40 || value->find_first_not_of("0123456789abcdefABCDEF") != std::string::npos)
        return fail("expected 40 hex digits");
      *value = upper(*value);
    }
    r.clauses_.push_back({*subject, std::move(*value)});
    if (lex.atEnd()) return r;
    if (lex.word() != "and") return fail("expected and");
  }
}

std::optional<std::string> Requirement::text() const {
  if (knobIs("sec.drText", "none")) return std::nullopt;
  std::string out;
  for (const auto& c : clauses_) {
    if (!out.empty()) out += " and ";
    for (const auto& [s, name] : kWords)
      if (s == c.subject) out += name;
    out += isHashSubject(c.subject) ? " H" : " ";
    out += quote(c.value);
  }
  return out;
}

bool Requirement::isMetBy(const SignedFacts& facts) const {
  if (clauses_.empty()) return false;
  for (const auto& c : clauses_) {
    bool met = false;
    switch (c.subject) {
      case Subject::identifier: met = facts.identifier == c.value; break;
      case Subject::team: met = facts.team == c.value; break;
      case Subject::leaf: met = upper(facts.leafSHA1) == c.value; break;
      case Subject::anchor: met = upper(facts.anchorSHA1) == c.value; break;
    }
    if (!met) return false;
  }
  return true;
}

std::optional<Requirement> designatedRequirement(const StaticCode& code, Status* status) {
  auto answer = [&](Status s) -> std::optional<Requirement> {
    if (status) *status = s;
    return std::nullopt;
  };
  if (knobIs("sec.dr", "none")) return answer(kStatusUnsigned);
  if (!code.isBundle()) return answer(kStatusUnsigned);
  StoredSignature sig;
  if (Status s = readSignature(code.path(), &sig); s != kStatusOK) return answer(s);
  std::vector<Requirement::Clause> clauses;
  clauses.push_back({Requirement::Subject::identifier, sig.manifest.identifier});
  if (sig.manifest.team) clauses.push_back({Requirement::Subject::team, *sig.manifest.team});
  clauses.push_back({Requirement::Subject::anchor, hexUpper(sha1(sig.certificates[1]))});
  if (status) *status = kStatusOK;
  return Requirement::fromClauses(std::move(clauses));
}

}  // namespace plat::sec
