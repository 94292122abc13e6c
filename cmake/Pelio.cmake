# Shared build rules: warnings, sanitizers, and the small functions every
# directory uses to declare its library and its tests.

function(pelio_setup_toolchain)
  add_compile_options(-Wall -Wextra -Wpedantic -Werror -Wno-missing-field-initializers)
  # g++ 12 reports std::variant members built from initializer lists as
  # "maybe uninitialized" at -O2 (a known false positive of that release),
  # which would make every optimised build of plat::Value users fail.
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND CMAKE_CXX_COMPILER_VERSION VERSION_LESS 13)
    add_compile_options(-Wno-maybe-uninitialized)
  endif()
  if(PELIO_SANITIZE STREQUAL "address")
    add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
    add_link_options(-fsanitize=address,undefined)
  elseif(PELIO_SANITIZE STREQUAL "thread")
    add_compile_options(-fsanitize=thread -fno-omit-frame-pointer)
    add_link_options(-fsanitize=thread)
  elseif(NOT PELIO_SANITIZE STREQUAL "")
    message(FATAL_ERROR "PELIO_SANITIZE must be empty, address or thread")
  endif()
  if(NOT PELIO_SANITIZE STREQUAL "")
    # The build's one set of suppressions for libraries' own leaks and races
    # (tests/support/sanitizer_suppressions.cc). The sanitizer runtimes carry
    # weak defaults of those functions and nothing else refers to ours, so
    # from a static library the linker would leave them out: they go in as
    # object files, into every executable (tests, benchmarks, peers,
    # products) without each having to ask, since any of them may open an
    # HEVC session or draw text.
    add_library(pelio_sanitizer_suppressions OBJECT
      ${PROJECT_SOURCE_DIR}/tests/support/sanitizer_suppressions.cc)
    link_libraries("$<$<STREQUAL:$<TARGET_PROPERTY:TYPE>,EXECUTABLE>:pelio_sanitizer_suppressions>")
  else()
    # Nothing to suppress; an executable that names the target still links.
    add_library(pelio_sanitizer_suppressions INTERFACE)
  endif()
endfunction()

# The application bundle the agent runs in, and the camera extension's.
set(PELIO_APP_DIR "${CMAKE_BINARY_DIR}/Pelio Capture.app" CACHE INTERNAL "")
set(PELIO_CAMERA_APP_DIR "${CMAKE_BINARY_DIR}/PelioCameraExtension.app" CACHE INTERNAL "")

# pelio_library(NAME SOURCES ... [DEPS ...] [PRIVATE_DEPS ...])
# One static library per directory; headers are included as "dir/file.h"
# from the repository root.
function(pelio_library name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS;PRIVATE_DEPS" ${ARGN})
  add_library(${name} STATIC ${ARG_SOURCES})
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR})
  target_link_libraries(${name} PUBLIC ${ARG_DEPS} Threads::Threads PRIVATE ${ARG_PRIVATE_DEPS})
endfunction()

# pelio_gtest(NAME SOURCES ... DEPS ... [LABELS ...])
# Every test case becomes its own ctest case and runs in its own process,
# so each gets a private desktop and private directories (see tests/support).
function(pelio_gtest name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS;LABELS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} pelio_test_support GTest::gtest GTest::gmock)
  # The properties go through a generated script as one flat list, so a
  # list of labels is written with escaped separators, and an empty one is
  # left out (it would swallow the next property's name).
  set(properties TIMEOUT 120)
  if(ARG_LABELS)
    string(REPLACE ";" "\\;" labels "${ARG_LABELS}")
    list(APPEND properties LABELS "${labels}")
  endif()
  gtest_discover_tests(${name}
    DISCOVERY_MODE PRE_TEST
    PROPERTIES ${properties})
endfunction()

# Identity of the products. The build stamp is compiled into the agent and
# written into its Info.plist as "PSBuildID".
set(PELIO_BUNDLE_ID "org.pelio.capture" CACHE STRING "CFBundleIdentifier of the agent")
set(PELIO_CAMERA_BUNDLE_ID "org.pelio.camera-extension" CACHE STRING "CFBundleIdentifier of the camera extension")
set(PELIO_TEAM_ID "PELIOTEAM1" CACHE STRING "Signing team of the build's certificate")
# Where the build keeps the signing key and certificates it makes; never in the source tree.
set(PELIO_SIGNING_DIR "${CMAKE_BINARY_DIR}/signing" CACHE PATH "Directory of the build-time signing key")
# "YYYYMMDDTHHMMSSZ-xxxxxxx": the configure time in UTC and the source
# revision, 24 characters.
execute_process(COMMAND git rev-parse --short=7 HEAD
  WORKING_DIRECTORY ${CMAKE_SOURCE_DIR} OUTPUT_VARIABLE _pelio_rev
  OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
if(NOT _pelio_rev MATCHES "^[0-9a-f]+$")
  set(_pelio_rev "0000000")
endif()
string(SUBSTRING "${_pelio_rev}0000000" 0 7 _pelio_rev)
string(TIMESTAMP _pelio_time "%Y%m%dT%H%M%SZ" UTC)
set(PELIO_BUILD_STAMP "${_pelio_time}-${_pelio_rev}" CACHE INTERNAL "")

# Adds every subdirectory of the current directory that has a CMakeLists.txt,
# so a new tool, peer or benchmark joins the build by being there.
function(pelio_add_subdirectories)
  file(GLOB children LIST_DIRECTORIES true RELATIVE ${CMAKE_CURRENT_SOURCE_DIR} ${CMAKE_CURRENT_SOURCE_DIR}/*)
  foreach(child ${children})
    if(EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/${child}/CMakeLists.txt)
      add_subdirectory(${child})
    endif()
  endforeach()
endfunction()
