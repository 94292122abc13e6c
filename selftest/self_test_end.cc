/*
 * Prints a self-test's lines and ends its process; every failure route, from require to
 * runGuarded, goes through failSelfTest and so to endSelfTest.
 */
#include "selftest/self_test_end.h"

#include <unistd.h>

#include <cstdlib>
#include <exception>
#include <string>

#include "platform/core/file_io.h"
#include "platform/runtime/exit.h"

namespace pelio {

// Text and line feed are joined first so that they go out in one writeAll call.
void sayLine(std::string_view line) { plat::writeAll(STDOUT_FILENO, std::string(line) + "\n"); }

void sayErrorLine(std::string_view line) { plat::writeAll(STDERR_FILENO, std::string(line) + "\n"); }

void endSelfTest(int status) {
  plat::rt::exitProcess(status);
  std::abort();  // exitProcess returns only under a test's exit hook
}

void failSelfTest(std::string_view line) {
  sayErrorLine(line);
  endSelfTest(1);
}

void require(bool ok, std::string_view failureLine) {
  if (!ok) failSelfTest(failureLine);
}

void runGuarded(std::string_view name, const std::function<void()>& body) {
  // Holds a copy of the message, since what() may not outlive the handler.
  std::string failure;
  try {
    body();
    failure = std::string(name) + ": ended without a verdict";
  } catch (const std::exception& e) {
    failure = std::string(name) + ": " + e.what();
  } catch (...) {
    failure = std::string(name) + ": unknown exception";
  }
  failSelfTest(failure);
}

}  // namespace pelio
