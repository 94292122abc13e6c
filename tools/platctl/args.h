#pragma once

// Command-line words of platctl: positional words and "--name value" options,
// parsed once into typed values; every malformed word is a usage error.

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/core/geometry.h"

namespace platctl {

struct UsageError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

class Args {
 public:
  // Options named in `flags` take no value.
  Args(const std::vector<std::string>& words, const std::set<std::string>& flags);

  size_t count() const { return positional_.size(); }
  const std::string& word(size_t i, const char* what) const;
  bool has(const std::string& option) const { return options_.count(option) != 0; }
  std::optional<std::string> option(const std::string& name) const;

  // Typed reads of positional words and options.
  static int64_t integer(const std::string& text, const char* what);  // decimal or 0x hex
  static double number(const std::string& text, const char* what);
  static bool boolean(const std::string& text, const char* what);  // on/off, 1/0, true/false
  // "a,b" (or "axb") with exactly n parts.
  static std::vector<double> numbers(const std::string& text, size_t n, const char* what);

 private:
  std::vector<std::string> positional_;
  std::map<std::string, std::string> options_;
};

}  // namespace platctl
