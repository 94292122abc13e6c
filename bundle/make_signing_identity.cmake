# cmake -DDIR=<dir> -DTEAM=<team> -DOPENSSL=<openssl> -P make_signing_identity.cmake
#
# Makes the build's signing identity with the openssl CLI: an EC P-256 CA
# and a leaf it issues (CN "Pelio Build (<team>)", OU the team). The files
# are made in a scratch directory and moved into place together, so a failed
# run never leaves a leaf that does not match its CA.

foreach(var DIR TEAM OPENSSL)
  if(NOT DEFINED ${var} OR "${${var}}" STREQUAL "")
    message(FATAL_ERROR "make_signing_identity: ${var} not set")
  endif()
endforeach()

set(work "${DIR}/.new")
file(REMOVE_RECURSE "${work}")
file(MAKE_DIRECTORY "${work}")

file(WRITE "${work}/openssl.cnf" "[req]
distinguished_name = dn
prompt = no
[dn]
CN = placeholder
[ca_ext]
basicConstraints = critical,CA:TRUE
keyUsage = critical,keyCertSign
subjectKeyIdentifier = hash
[leaf_ext]
basicConstraints = CA:FALSE
keyUsage = critical,digitalSignature
subjectKeyIdentifier = hash
authorityKeyIdentifier = keyid
")

function(run)
  execute_process(COMMAND "${OPENSSL}" ${ARGN} WORKING_DIRECTORY "${work}"
    RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "openssl ${ARGN} failed (${rc}): ${err}")
  endif()
endfunction()

string(RANDOM LENGTH 15 ALPHABET 0123456789ABCDEF ca_serial)
string(RANDOM LENGTH 15 ALPHABET 0123456789ABCDEF leaf_serial)

run(genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out ca.key.pem)
run(req -config openssl.cnf -x509 -new -key ca.key.pem -sha256 -days 3650
    -set_serial 0x1${ca_serial} -extensions ca_ext
    -subj "/O=Pelio/OU=${TEAM}/CN=Pelio Build CA (${TEAM})" -out ca.cert.pem)
run(genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out leaf.key.pem)
run(req -config openssl.cnf -new -key leaf.key.pem
    -subj "/O=Pelio/OU=${TEAM}/CN=Pelio Build (${TEAM})" -out leaf.csr.pem)
run(x509 -req -in leaf.csr.pem -CA ca.cert.pem -CAkey ca.key.pem -set_serial 0x1${leaf_serial}
    -days 3650 -sha256 -extfile openssl.cnf -extensions leaf_ext -out leaf.cert.pem)

file(CHMOD "${work}/ca.key.pem" "${work}/leaf.key.pem" PERMISSIONS OWNER_READ OWNER_WRITE)
foreach(name ca.key.pem ca.cert.pem leaf.key.pem leaf.cert.pem)
  file(RENAME "${work}/${name}" "${DIR}/${name}")
endforeach()
file(REMOVE_RECURSE "${work}")
