# Shared build rules: warnings, sanitizers, and the small functions every
# directory uses to declare its library and its tests.

function(pelio_setup_toolchain)
  add_compile_options(-Wall -Wextra -Wpedantic -Werror -Wno-missing-field-initializers)
  if(PELIO_SANITIZE STREQUAL "address")
    add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
    add_link_options(-fsanitize=address,undefined)
  elseif(PELIO_SANITIZE STREQUAL "thread")
    add_compile_options(-fsanitize=thread -fno-omit-frame-pointer)
    add_link_options(-fsanitize=thread)
  elseif(NOT PELIO_SANITIZE STREQUAL "")
    message(FATAL_ERROR "PELIO_SANITIZE must be empty, address or thread")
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
  gtest_discover_tests(${name}
    DISCOVERY_MODE PRE_TEST
    PROPERTIES LABELS "${ARG_LABELS}" TIMEOUT 120)
endfunction()
