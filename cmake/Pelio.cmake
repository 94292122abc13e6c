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

# pelio_gtest(NAME SOURCES ... DEPS ... [LABELS ...] [PROPERTIES key value ...])
# Every test case becomes its own ctest case and runs in its own process,
# so each gets a private desktop and private directories (see tests/support).
# PROPERTIES are set on every case (e.g. TIMEOUT 90 RESOURCE_LOCK encoders
# PROCESSORS 4); a value cannot hold a list.
function(pelio_gtest name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS;LABELS;PROPERTIES" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} pelio_test_support GTest::gtest GTest::gmock)
  gtest_discover_tests(${name}
    DISCOVERY_MODE PRE_TEST
    PROPERTIES TIMEOUT 120)
  # The discovery hands its properties on as one flat list, which cannot
  # carry a list of labels; they are set once the cases are known (when
  # ctest runs), by a script that runs after the discovery's.
  if(ARG_LABELS OR ARG_PROPERTIES)
    set(props "")
    if(ARG_LABELS)
      string(APPEND props " LABELS \"${ARG_LABELS}\"")
    endif()
    foreach(item ${ARG_PROPERTIES})
      string(APPEND props " \"${item}\"")
    endforeach()
    set(script "${CMAKE_CURRENT_BINARY_DIR}/${name}_labels.cmake")
    file(WRITE "${script}"
      "if(${name}_TESTS)\n  set_tests_properties(\${${name}_TESTS} PROPERTIES${props})\nendif()\n")
    set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES "${script}")
  endif()
endfunction()

# Identity of the products. The build stamp is compiled into the agent and
# written into its Info.plist as "PSBuildID" (and the camera extension's as
# "CFBundleVersion").
set(PELIO_BUNDLE_ID "org.pelio.capture" CACHE STRING "CFBundleIdentifier of the agent")
set(PELIO_CAMERA_BUNDLE_ID "org.pelio.camera-extension" CACHE STRING "CFBundleIdentifier of the camera extension")
set(PELIO_TEAM_ID "PELIOTEAM1" CACHE STRING "Signing team of the build's certificate")
# Where the build keeps the signing key and certificates it makes; never in the source tree.
set(PELIO_SIGNING_DIR "${CMAKE_BINARY_DIR}/signing" CACHE PATH "Directory of the build-time signing key")
# The build stamp "YYYYMMDDTHHMMSSZ-xxxxxxx" (the build time in UTC and the
# source revision, 24 characters) is made when the build runs, not when CMake
# configures, so that a rebuild after a new commit names the source it built.
# One command writes it as a text file and as a header; the header is
# compiled into the agent and the text replaces the placeholder
# "@PELIO_BUILD_STAMP@" that the Info.plist templates keep, so the agent and
# its bundle always report the same stamp. The command reruns whenever git's
# HEAD, the branch it names or the index changes (a commit rewrites both).
set(PELIO_BUILD_STAMP_DIR "${CMAKE_BINARY_DIR}/build_stamp")
set(PELIO_BUILD_STAMP_HEADER "${PELIO_BUILD_STAMP_DIR}/build_stamp.h")
set(PELIO_BUILD_STAMP_FILE "${PELIO_BUILD_STAMP_DIR}/build_stamp.txt")
set(PELIO_BUILD_STAMP "@PELIO_BUILD_STAMP@")
set(_pelio_stamp_depends "${CMAKE_SOURCE_DIR}/bundle/make_build_stamp.cmake")
execute_process(COMMAND git rev-parse --absolute-git-dir
  WORKING_DIRECTORY ${CMAKE_SOURCE_DIR} OUTPUT_VARIABLE _pelio_git_dir
  OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
execute_process(COMMAND git rev-parse --symbolic-full-name HEAD
  WORKING_DIRECTORY ${CMAKE_SOURCE_DIR} OUTPUT_VARIABLE _pelio_git_ref
  OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
if(_pelio_git_dir)
  # Only files that exist: a dependency nothing makes would stop the build.
  foreach(_pelio_git_file HEAD index packed-refs ${_pelio_git_ref})
    if(EXISTS "${_pelio_git_dir}/${_pelio_git_file}" AND NOT IS_DIRECTORY "${_pelio_git_dir}/${_pelio_git_file}")
      list(APPEND _pelio_stamp_depends "${_pelio_git_dir}/${_pelio_git_file}")
    endif()
  endforeach()
endif()
add_custom_command(
  OUTPUT "${PELIO_BUILD_STAMP_HEADER}" "${PELIO_BUILD_STAMP_FILE}"
  COMMAND ${CMAKE_COMMAND} "-DSOURCE_DIR=${CMAKE_SOURCE_DIR}" "-DHEADER=${PELIO_BUILD_STAMP_HEADER}"
          "-DTEXT=${PELIO_BUILD_STAMP_FILE}" -P "${CMAKE_SOURCE_DIR}/bundle/make_build_stamp.cmake"
  DEPENDS ${_pelio_stamp_depends}
  COMMENT "Stamping the build with the source revision"
  VERBATIM)
add_custom_target(pelio_build_stamp DEPENDS "${PELIO_BUILD_STAMP_HEADER}" "${PELIO_BUILD_STAMP_FILE}")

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
