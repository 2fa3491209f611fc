# Turns a 257-byte public key file (a 256-byte big-endian RSA modulus followed
# by a one-byte public exponent) into a C++ header that defines
# kKorvelPublicKey. Run as a script:
#   cmake -DKEY_FILE=<key> -DOUT_FILE=<header> -P EmbedKey.cmake
# The header is only rewritten when its content changes.

if(NOT DEFINED KEY_FILE OR NOT DEFINED OUT_FILE)
  message(FATAL_ERROR "EmbedKey.cmake needs KEY_FILE and OUT_FILE")
endif()
if(NOT EXISTS "${KEY_FILE}")
  message(FATAL_ERROR "Public key file not found: ${KEY_FILE}")
endif()

file(READ "${KEY_FILE}" KEY_HEX HEX)
string(LENGTH "${KEY_HEX}" KEY_HEX_LENGTH)
if(NOT KEY_HEX_LENGTH EQUAL 514)
  math(EXPR KEY_LENGTH "${KEY_HEX_LENGTH} / 2")
  message(FATAL_ERROR "Public key ${KEY_FILE} has ${KEY_LENGTH} bytes; "
                      "it must have 257 (256-byte modulus, then a one-byte exponent)")
endif()
string(SUBSTRING "${KEY_HEX}" 512 2 KEY_EXPONENT)
if(NOT KEY_EXPONENT STREQUAL "03" AND NOT KEY_EXPONENT STREQUAL "11")
  message(FATAL_ERROR "Public key ${KEY_FILE} has exponent 0x${KEY_EXPONENT}; it must be 3 or 17")
endif()
string(SUBSTRING "${KEY_HEX}" 0 2 KEY_TOP)
if(KEY_TOP STREQUAL "00")
  message(FATAL_ERROR "Public key ${KEY_FILE} does not hold a 2048-bit modulus")
endif()

# Sixteen bytes per line.
set(KEY_BYTES "")
foreach(OFFSET RANGE 0 512 2)
  string(SUBSTRING "${KEY_HEX}" ${OFFSET} 2 BYTE)
  math(EXPR INDEX "${OFFSET} / 2")
  math(EXPR COLUMN "${INDEX} % 16")
  if(COLUMN EQUAL 0)
    string(APPEND KEY_BYTES "\n\t")
  else()
    string(APPEND KEY_BYTES " ")
  endif()
  string(APPEND KEY_BYTES "0x${BYTE},")
endforeach()

set(HEADER "// Generated from ${KEY_FILE} by cmake/EmbedKey.cmake. Do not edit.\n")
string(APPEND HEADER "#pragma once\n\n")
string(APPEND HEADER "/// Public key the control package is checked against: the 256-byte\n")
string(APPEND HEADER "/// big-endian modulus, then the one-byte public exponent.\n")
string(APPEND HEADER "static const unsigned char kKorvelPublicKey[257] = {${KEY_BYTES}\n}")
string(APPEND HEADER [=[;]=] "\n")
file(WRITE "${OUT_FILE}.tmp" "${HEADER}")
file(COPY_FILE "${OUT_FILE}.tmp" "${OUT_FILE}" ONLY_IF_DIFFERENT)
file(REMOVE "${OUT_FILE}.tmp")
