/*
 * Feeds JSON text to parse and checks either the Value tree or the error string that comes back.
 * The result is tested as a bool before its value is dereferenced, so a failed parse reports its
 * error and ends that test. Malformed inputs must also leave an error that is readable by itself.
 */
#include "platform/json/json_parser.h"

#include <gtest/gtest.h>

#include <string>

#include "platform/json/utf8.h"

namespace plat::json {
namespace {

TEST(JsonParser, KindsStayApart) {
  auto r = parse(R"({"i": 1, "d": 1.0, "e": 1e2, "b": true, "n": null, "s": "a\/b\u00e9",
                    "neg": -5, "big": 18446744073709551615, "list": [1, [2]], "o": {}})");
  ASSERT_TRUE(r) << r.error;
  const Value& v = *r.value;
  EXPECT_EQ(v.find("i")->asInt(), 1);
  EXPECT_EQ(v.find("d")->asDouble(), 1.0);
  EXPECT_FALSE(v.find("d")->isInt());
  EXPECT_EQ(v.find("e")->asDouble(), 100.0);
  EXPECT_EQ(v.find("b")->asBool(), true);
  EXPECT_FALSE(v.find("b")->isInt());
  EXPECT_TRUE(v.find("n")->isNull());
  EXPECT_EQ(*v.find("s")->asString(), "a/b\xc3\xa9");
  EXPECT_EQ(v.find("neg")->asInt(), -5);
  // 2^64 - 1 does not fit in int64_t, so it arrives as a double. Both sides round to 2^64, which
  // is why exact equality holds.
  EXPECT_EQ(v.find("big")->asDouble(), 18446744073709551615.0);
  EXPECT_EQ(*v.find("list"), Value(Array{1, Array{2}}));
  EXPECT_EQ(*v.find("o"), Value(Dict{}));
}

TEST(JsonParser, RoundTripsThroughTheWriter) {
  const char* text = R"({"a":[1,2.5,"x\/y",true,null],"b":{"c":-0.001}})";
  auto r = parse(text);
  ASSERT_TRUE(r) << r.error;
  // Holds only because the text is already in the writer's form: keys sorted, slash escaped, no
  // spaces.
  EXPECT_EQ(write(*r.value).value_or("?"), text);
}

TEST(JsonParser, DuplicateKeyLastWins) {
  auto r = parse(R"({"cmd": "a", "cmd": "b"})");
  ASSERT_TRUE(r) << r.error;
  EXPECT_EQ(*r.value->find("cmd")->asString(), "b");
}

TEST(JsonParser, TopLevelScalarOnlyWhenAsked) {
  auto refused = parse("42");
  EXPECT_FALSE(refused);
  EXPECT_EQ(refused.error, "JSON text is not an object or an array");
  auto allowed = parse(" \"s\" ", TopLevel::any);
  ASSERT_TRUE(allowed) << allowed.error;
  EXPECT_EQ(*allowed.value->asString(), "s");
  EXPECT_TRUE(parse("[1]"));
}

TEST(JsonParser, BadInputGivesAClearError) {
  // The texts are std::string so the nul case keeps all 7 bytes; a C string would end after "[1,".
  const std::pair<const char*, std::string> cases[] = {
      {"empty", ""},
      {"truncated object", R"({"cmd": "qu)"},
      {"truncated after key", R"({"cmd")"},
      {"trailing garbage", R"({"cmd": "quit"} x)"},
      {"two values", "[1] [2]"},
      {"invalid byte in string", "[\"\xff\"]"},
      {"overlong encoding", "[\"\xc0\xaf\"]"},
      {"surrogate encoded as UTF-8", "[\"\xed\xa0\x80\"]"},
      {"latin-1 text", "[\"caf\xe9\"]"},
      {"unquoted key", "{cmd: 1}"},
      {"single quotes", "['a']"},
      {"comment", "[1] // no"},
      {"nan literal", "[NaN]"},
      {"control character in string", std::string("[\"a\nb\"]")},
      {"nul byte", std::string("[1,\0 2]", 7)},
  };
  for (const auto& [name, text] : cases) {
    // TopLevel::any rules out a refusal for a top-level scalar, leaving the malformed text as the
    // cause.
    auto r = parse(text, TopLevel::any);
    EXPECT_FALSE(r) << name;
    EXPECT_FALSE(r.error.empty()) << name;
    EXPECT_EQ(r.error.find("[json.exception"), std::string::npos) << name << ": " << r.error;
    // Several inputs hold bytes that are not UTF-8, and an error quoting them raw would fail here.
    EXPECT_TRUE(isValidUTF8(r.error)) << name;
  }
  auto r = parse(R"({"a": 1,})");
  EXPECT_NE(r.error.find("line 1, column"), std::string::npos) << r.error;
}

TEST(JsonParser, DeepNestingIsRefusedNotACrash) {
  std::string deep(100000, '[');
  auto r = parse(deep);
  EXPECT_FALSE(r);
  EXPECT_NE(r.error.find("nesting"), std::string::npos) << r.error;
  // 500 levels must still parse, so the limit lies between that and the 100000 above.
  std::string ok = std::string(500, '[') + std::string(500, ']');
  EXPECT_TRUE(parse(ok));
}

TEST(JsonParser, LeadingByteOrderMarkIsSkipped) {
  auto r = parse("\xef\xbb\xbf{\"a\":1}");
  ASSERT_TRUE(r) << r.error;
  EXPECT_EQ(r.value->find("a")->asInt(), 1);
}

}  // namespace
}  // namespace plat::json
