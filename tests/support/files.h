#pragma once

// Reading what a program under test wrote.

#include <filesystem>
#include <string>
#include <vector>

namespace pelio::test {

// The file's bytes; empty when it cannot be read.
std::string readFile(const std::filesystem::path& p);

// How many times `what` occurs in `text`, overlapping occurrences included.
int countOf(const std::string& text, const std::string& what);

// The text's lines without their line feeds (a last line without one too).
std::vector<std::string> splitLines(const std::string& text);

}  // namespace pelio::test
