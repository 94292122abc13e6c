/*
 * Sorts command-line words into positional words and options, and converts single texts to typed
 * values when a command asks. The constructor checks only that an option has its value; a bad
 * number shows up later, when the command passes the text from word() or option() to a typed
 * reader. Failures of either kind are thrown as UsageError.
 */
#include "tools/platctl/args.h"

#include <cerrno>
#include <cmath>
#include <cstdlib>

namespace platctl {

Args::Args(const std::vector<std::string>& words, const std::set<std::string>& flags) {
  for (size_t i = 0; i < words.size(); ++i) {
    const std::string& w = words[i];
    // "-5,10" and a bare "--" count as positional, so negative offsets need no quoting.
    if (w.size() > 2 && w.compare(0, 2, "--") == 0) {
      std::string name = w.substr(2);
      if (flags.count(name)) {
        options_[name] = "1";
        continue;
      }
      if (i + 1 >= words.size()) throw UsageError("option --" + name + " needs a value");
      // Takes the next word even when it starts with "--"; a repeated option keeps its last value.
      options_[name] = words[++i];
    } else {
      positional_.push_back(w);
    }
  }
}

const std::string& Args::word(size_t i, const char* what) const {
  if (i >= positional_.size()) throw UsageError(std::string("missing ") + what);
  return positional_[i];
}

std::optional<std::string> Args::option(const std::string& name) const {
  auto it = options_.find(name);
  if (it == options_.end()) return std::nullopt;
  return it->second;
}

int64_t Args::integer(const std::string& text, const char* what) {
  // strtoll reports overflow through errno, which it does not clear on success.
  errno = 0;
  char* end = nullptr;
  // Base 0 lets the prefix decide: "0x10" is 16 and "010" is 8.
  long long v = std::strtoll(text.c_str(), &end, 0);
  if (text.empty() || errno != 0 || end == nullptr || *end != '\0')
    throw UsageError(std::string(what) + " must be an integer, not \"" + text + "\"");
  return v;
}

double Args::number(const std::string& text, const char* what) {
  errno = 0;
  char* end = nullptr;
  double v = std::strtod(text.c_str(), &end);
  // strtod accepts "inf" and "nan"; isfinite keeps them out.
  if (text.empty() || errno != 0 || end == nullptr || *end != '\0' || !std::isfinite(v))
    throw UsageError(std::string(what) + " must be a number, not \"" + text + "\"");
  return v;
}

bool Args::boolean(const std::string& text, const char* what) {
  if (text == "on" || text == "1" || text == "true" || text == "yes") return true;
  if (text == "off" || text == "0" || text == "false" || text == "no") return false;
  throw UsageError(std::string(what) + " must be on or off, not \"" + text + "\"");
}

std::vector<double> Args::numbers(const std::string& text, size_t n, const char* what) {
  std::vector<double> out;
  std::string part;
  // The extra round at text.size() stores the last part. "640x480" gives 640 and 480, while "1,,2"
  // fails on its empty part.
  for (size_t i = 0; i <= text.size(); ++i) {
    if (i == text.size() || text[i] == ',' || text[i] == 'x') {
      out.push_back(number(part, what));
      part.clear();
    } else {
      part += text[i];
    }
  }
  if (out.size() != n) throw UsageError(std::string(what) + " needs " + std::to_string(n) + " numbers");
  return out;
}

}  // namespace platctl
