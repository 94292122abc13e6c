# cmake -DTEMPLATE=<template> -DPLIST=<Info.plist> -DSTAMP_FILE=<build_stamp.txt> -P stamp_plist.cmake
#
# The Info.plist with the build stamp in place of "@PELIO_BUILD_STAMP@", so
# that the bundle names the same build as the agent it holds.
foreach(var TEMPLATE PLIST STAMP_FILE)
  if(NOT DEFINED ${var})
    message(FATAL_ERROR "stamp_plist.cmake needs -D${var}=")
  endif()
endforeach()
file(READ "${STAMP_FILE}" stamp)
string(STRIP "${stamp}" stamp)
file(READ "${TEMPLATE}" text)
string(REPLACE "@PELIO_BUILD_STAMP@" "${stamp}" text "${text}")
file(WRITE "${PLIST}" "${text}")
