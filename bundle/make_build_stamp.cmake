# cmake -DSOURCE_DIR=<checkout> -DHEADER=<build_stamp.h> -DTEXT=<build_stamp.txt> -P make_build_stamp.cmake
#
# Writes the build stamp "YYYYMMDDTHHMMSSZ-xxxxxxx": now in UTC and the
# checkout's revision (seven zeros outside a git checkout), as one line of
# text and as the header that defines PELIO_COMPILED_BUILD_ID.
foreach(var SOURCE_DIR HEADER TEXT)
  if(NOT DEFINED ${var})
    message(FATAL_ERROR "make_build_stamp.cmake needs -D${var}=")
  endif()
endforeach()
execute_process(COMMAND git rev-parse --short=7 HEAD
  WORKING_DIRECTORY "${SOURCE_DIR}" OUTPUT_VARIABLE rev
  OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
if(NOT rev MATCHES "^[0-9a-f]+$")
  set(rev "0000000")
endif()
string(SUBSTRING "${rev}0000000" 0 7 rev)
string(TIMESTAMP now "%Y%m%dT%H%M%SZ" UTC)
set(stamp "${now}-${rev}")
file(WRITE "${TEXT}" "${stamp}\n")
file(WRITE "${HEADER}" "// Made by make_build_stamp.cmake at build time.\n#pragma once\n#define PELIO_COMPILED_BUILD_ID \"${stamp}\"\n")
