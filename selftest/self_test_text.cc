/*
 * Parses numbers, splits text and formats lists for the self-tests. Bad input never throws from
 * the parsers: they return nullopt, and textLines falls back to a fixed line.
 */
#include "selftest/self_test_text.h"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <system_error>

#include "platform/json/utf8.h"

namespace pelio {

namespace {

// Drops one leading plus. "+-5", "++5" and a lone "+" keep theirs, so from_chars rejects them
// instead of reading a second sign.
std::string_view withoutPlus(std::string_view text) {
  // from_chars takes a minus but no plus; the command lines may carry either.
  if (text.size() > 1 && text.front() == '+' && text[1] != '-' && text[1] != '+') text.remove_prefix(1);
  return text;
}

std::string joined(const std::vector<std::string>& items, bool quoted) {
  std::string out = "[";
  for (size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out += ", ";
    out += quoted ? "\"" + items[i] + "\"" : items[i];
  }
  return out + "]";
}

}  // namespace

std::optional<double> parseNumber(std::string_view text) {
  text = withoutPlus(text);
  double value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // The end check refuses trailing characters, as in "12.7x"; the finite check is needed because
  // from_chars itself accepts "inf" and "nan".
  if (ec != std::errc() || end != text.data() + text.size() || !std::isfinite(value)) return std::nullopt;
  return value;
}

std::optional<int64_t> parseWhole(std::string_view text) {
  text = withoutPlus(text);
  int64_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // "12.7" stops at the point and fails the end check; 9223372036854775808 is reported as out of
  // range.
  if (text.empty() || ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

std::vector<std::string> textLines(const std::filesystem::path& file) {
  std::error_code ec;
  if (!std::filesystem::is_regular_file(file, ec)) return {"pelio"};
  // Binary mode keeps the bytes as they are, so a carriage return before a line feed stays in its
  // line.
  std::ifstream in(file, std::ios::binary);
  if (!in) return {"pelio"};
  std::string text{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  if (in.bad() || !plat::json::isValidUTF8(text)) return {"pelio"};
  std::vector<std::string> lines;
  size_t start = 0;
  for (size_t at = text.find('\n'); at != std::string::npos; at = text.find('\n', start)) {
    lines.push_back(text.substr(start, at - start));
    start = at + 1;
  }
  // The rest after the last line feed is always added: "a\nb\n" gives "a", "b" and "", so the
  // result is never empty.
  lines.push_back(text.substr(start));
  return lines;
}

std::vector<std::string> splitDroppingEmpty(std::string_view text, char separator) {
  std::vector<std::string> pieces;
  size_t start = 0;
  // The end of the text acts as a last separator: "a,,b" yields "a" at 0, skips the empty piece at
  // 2, yields "b" at 3, then start becomes 5 and the loop ends.
  while (start <= text.size()) {
    size_t at = text.find(separator, start);
    if (at == std::string_view::npos) at = text.size();
    if (at > start) pieces.emplace_back(text.substr(start, at - start));
    start = at + 1;
  }
  return pieces;
}

std::string quotedList(const std::vector<std::string>& items) { return joined(items, true); }

std::string plainList(const std::vector<std::string>& items) { return joined(items, false); }

std::string fixedDecimals(double value, int digits) {
  // 1e300 has 301 digits before the point, so no fixed buffer holds every
  // value: the first call measures, the second writes.
  int length = std::snprintf(nullptr, 0, "%.*f", digits, value);
  if (length <= 0) return {};
  std::string text(static_cast<size_t>(length), '\0');
  // The extra byte is for the terminating zero, which lands on the string's own terminator.
  std::snprintf(text.data(), text.size() + 1, "%.*f", digits, value);
  return text;
}

}  // namespace pelio
