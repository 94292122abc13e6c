#pragma once

// The errors of capture starts. CaptureStartFailure carries the text that
// reaches command results; PlatformFailure wraps an error the platform
// reported (a failed stream start) so that it can be recorded and thrown on
// unchanged.
//
//   throw CaptureStartFailure("capture start abandoned");
//   catch (...) { result["error"] = describe(std::current_exception()); }

#include <exception>
#include <string>

#include "platform/core/error.h"

namespace pelio {

class CaptureStartFailure : public std::exception {
 public:
  explicit CaptureStartFailure(std::string description);
  const std::string& description() const { return description_; }
  const char* what() const noexcept override { return description_.c_str(); }

 private:
  std::string description_;
};

// A platform error thrown on; its printed form is plat::Error::description().
class PlatformFailure : public std::exception {
 public:
  explicit PlatformFailure(plat::Error error);
  const plat::Error& error() const { return error_; }
  const char* what() const noexcept override { return text_.c_str(); }

 private:
  plat::Error error_;
  std::string text_;
};

// The printed description of a caught error (its what()); "unknown error"
// for an exception that is not a std::exception, "" for a null pointer.
std::string describe(const std::exception_ptr& error);

}  // namespace pelio
