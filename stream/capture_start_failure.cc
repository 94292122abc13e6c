/*
 * Builds the error texts up front, so that what() only hands out stored characters.
 */
#include "stream/capture_start_failure.h"

#include <utility>

namespace pelio {

CaptureStartFailure::CaptureStartFailure(std::string description) : description_(std::move(description)) {}

// error_ is declared before text_, so description() runs on the stored error, already moved in.
PlatformFailure::PlatformFailure(plat::Error error) : error_(std::move(error)), text_(error_.description()) {}

std::string describe(const std::exception_ptr& error) {
  if (!error) return "";
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unknown error";
  }
}

}  // namespace pelio
