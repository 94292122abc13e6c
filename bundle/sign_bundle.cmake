# cmake -DBUNDLE=<x.app> -DPLISTS="<src>><dest>|..." -DDIRS="<dir>|..."
#       -DPLATSIGN=<tool> -DKEY= -DCERT= -DCA= -DID=<identifier> -DSTAMP=<file>
#       -P sign_bundle.cmake
#
# Puts the property lists into the bundle (only rewriting changed ones),
# makes the bundle's directories, signs it (nested bundles first), and
# touches the stamp that tells the build the signature is current.

foreach(var BUNDLE PLATSIGN KEY CERT CA ID STAMP)
  if(NOT DEFINED ${var} OR "${${var}}" STREQUAL "")
    message(FATAL_ERROR "sign_bundle: ${var} not set")
  endif()
endforeach()

file(MAKE_DIRECTORY "${BUNDLE}/Contents/MacOS")
string(REPLACE "|" ";" dirs "${DIRS}")
foreach(dir IN LISTS dirs)
  file(MAKE_DIRECTORY "${BUNDLE}/${dir}")
endforeach()

string(REPLACE "|" ";" plists "${PLISTS}")
foreach(pair IN LISTS plists)
  string(FIND "${pair}" ">" at)
  string(SUBSTRING "${pair}" 0 ${at} src)
  math(EXPR after "${at} + 1")
  string(SUBSTRING "${pair}" ${after} -1 dest)
  configure_file("${src}" "${dest}" COPYONLY)
endforeach()

execute_process(COMMAND "${PLATSIGN}" "${BUNDLE}" --key "${KEY}" --cert "${CERT}" --ca "${CA}" --id "${ID}"
  RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  file(REMOVE "${STAMP}")
  message(FATAL_ERROR "signing ${BUNDLE} failed")
endif()
file(TOUCH "${STAMP}")
