#pragma once

// Reading what a program under test wrote.

#include <filesystem>
#include <string>

namespace pelio::test {

// The file's bytes; empty when it cannot be read.
std::string readFile(const std::filesystem::path& p);

// How many times `what` occurs in `text`, overlapping occurrences included.
int countOf(const std::string& text, const std::string& what);

}  // namespace pelio::test
