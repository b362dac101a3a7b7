# Writes the header with the SHA-256 and size of the helper program this
# build carries (run at build time, after the helper is linked).
file(SHA256 "${HELPER}" digest)
file(SIZE "${HELPER}" size)
set(text "#pragma once\n// Generated from the carried helper program.\n#define HALVERN_CARRIED_HELPER_SHA256 \"${digest}\"\n#define HALVERN_CARRIED_HELPER_SIZE ${size}\n")
if(EXISTS "${OUT}")
  file(READ "${OUT}" old)
endif()
if(NOT old STREQUAL text)
  file(WRITE "${OUT}" "${text}")
endif()
