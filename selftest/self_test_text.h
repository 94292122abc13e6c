#pragma once

// The small readers and writers the self-tests share: numbers from their
// command lines, the text file that fills the synthetic desktops, and the
// list notation of their summary lines. Shortest decimals ("20.0",
// "38.27") are agent/number_text.h's numberText.
//
//   parseNumber("12.7")             // 12.7
//   parseNumber("nan")              // nullopt: only finite numbers count
//   parseWhole("12.7")              // nullopt
//   textLines("/missing")           // {"pelio"}
//   quotedList({"8.1", "11.9"})     // ["8.1", "11.9"]
//   plainList({"3", "4"})           // [3, 4]
//
// Stateless; any thread.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace pelio {

// The whole text as a finite decimal number (an optional sign, digits, a
// point, an exponent); nullopt for anything else, "inf" and "nan" included.
std::optional<double> parseNumber(std::string_view text);

// The whole text as a whole number in the 64-bit range (an optional sign
// and digits only); nullopt for anything else.
std::optional<int64_t> parseWhole(std::string_view text);

// The file's text split at every line feed (a trailing line feed leaves an
// empty last line, an empty file one empty line). A file that cannot be
// read, or is not UTF-8, gives the one line "pelio".
std::vector<std::string> textLines(const std::filesystem::path& file);

// `text` split at `separator`, with empty pieces dropped.
std::vector<std::string> splitDroppingEmpty(std::string_view text, char separator);

// "[" + items each in double quotes, joined by ", " + "]".
std::string quotedList(const std::vector<std::string>& items);

// "[" + items joined by ", " + "]".
std::string plainList(const std::vector<std::string>& items);

// printf's "%.<digits>f" of the value.
std::string fixedDecimals(double value, int digits);

}  // namespace pelio
