/*
 * Checks the requirement language in both directions: text is parsed and printed back in one
 * normal form, text outside the grammar is refused with a message, and a parsed requirement is
 * matched against the facts of a signature. The digest functions are checked here too, since hash
 * clauses compare their hex output.
 */
#include "platform/security/requirement.h"

#include <gtest/gtest.h>

#include "platform/core/knob.h"
#include "platform/security/digest.h"

namespace plat::sec {
namespace {

constexpr char kHash[] = "0123456789ABCDEF0123456789ABCDEF01234567";

TEST(Requirement, ParsesAndPrintsOurGrammar) {
  // Each pair is the input and its printed form. Printing turns hash digits into upper case and
  // drops outer spaces, while quotes inside a string stay escaped so that the output can be parsed
  // again.
  const std::pair<std::string, std::string> cases[] = {
      {R"(identifier "org.pelio.capture" and team "PELIOTEAM1")",
       R"(identifier "org.pelio.capture" and team "PELIOTEAM1")"},
      {R"(identifier "a" and team "T" and leaf H"0123456789abcdef0123456789abcdef01234567")",
       std::string(R"(identifier "a" and team "T" and leaf H")") + kHash + "\""},
      {std::string("  anchor H\"") + kHash + "\"  ", std::string("anchor H\"") + kHash + "\""},
      {R"(identifier "with \"quote\"")", R"(identifier "with \"quote\"")"},
  };
  for (const auto& [in, out] : cases) {
    std::string error;
    auto r = Requirement::parse(in, &error);
    ASSERT_TRUE(r) << in << ": " << error;
    EXPECT_EQ(r->text(), out);
  }
}

TEST(Requirement, RefusesTextOutsideTheGrammar) {
  // A hash clause needs the H prefix and 40 hex digits: "1234" is too short, and the form ending
  // in Z has the right length but a wrong digit. Clauses join only with "and", which must have a
  // clause after it.
  const char* cases[] = {
      "",
      "identifier",
      R"(identifier org.x)",
      R"(identifier "a" or team "T")",
      R"(identifier "a" and)",
      R"(identifier "a" team "T")",
      R"(leaf H"1234")",
      R"(leaf "0123456789ABCDEF0123456789ABCDEF01234567")",
      R"(leaf H"0123456789ABCDEF0123456789ABCDEF0123456Z")",
      R"(identifier "unterminated)",
      R"(certificate leaf[subject.OU] = "T")",
  };
  for (const char* text : cases) {
    std::string error;
    EXPECT_FALSE(Requirement::parse(text, &error)) << text;
    EXPECT_FALSE(error.empty()) << text;
  }
}

TEST(Requirement, MetOnlyWhenEveryClauseMatches) {
  auto r = *Requirement::parse(std::string(R"(identifier "a" and team "T" and leaf H")") + kHash + "\"");
  // r has no clause for the fourth fact, so "FF" here and the empty strings below make no
  // difference.
  SignedFacts facts{"a", std::string("T"), kHash, "FF"};
  EXPECT_TRUE(r.isMetBy(facts));
  facts.leafSHA1 = "0123456789abcdef0123456789abcdef01234567";
  EXPECT_TRUE(r.isMetBy(facts)) << "hex case does not matter";
  EXPECT_FALSE(r.isMetBy({"b", std::string("T"), kHash, ""}));
  EXPECT_FALSE(r.isMetBy({"a", std::string("U"), kHash, ""}));
  // A signature without a team does not meet a team clause; a missing fact counts as a mismatch.
  EXPECT_FALSE(r.isMetBy({"a", std::nullopt, kHash, ""}));
  EXPECT_FALSE(r.isMetBy({"a", std::string("T"), "00", ""}));
}

TEST(Requirement, TextKnob) {
  auto r = *Requirement::parse(R"(identifier "a")");
  knob::set("sec.drText", "none", 1);
  EXPECT_EQ(r.text(), std::nullopt);
  EXPECT_EQ(r.text(), R"(identifier "a")");
}

TEST(Digest, Sha1AndHex) {
  EXPECT_EQ(hexUpper(sha1(std::string_view("abc"))), "A9993E364706816ABA3E25717850C26C9CD0D89D");
  EXPECT_EQ(hexLower(sha256(std::string_view(""))),
            "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  // The overloads for bytes and for text must agree, since certificates are hashed as Bytes and
  // files as strings.
  EXPECT_EQ(sha1(Bytes{'a', 'b', 'c'}), sha1(std::string_view("abc")));
}

}  // namespace
}  // namespace plat::sec
