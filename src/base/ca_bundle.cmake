# Writes the C++ source that embeds the CA bundle the HTTP client trusts.
# Run at build time: cmake -DBUNDLE=<pem file> -DOUTPUT=<cpp file> -P ca_bundle.cmake
file(READ "${BUNDLE}" pem)
string(FIND "${pem}" ")pem\"" clash)
if(NOT clash EQUAL -1 OR pem STREQUAL "")
  message(FATAL_ERROR "CA bundle ${BUNDLE} is empty or cannot be embedded")
endif()
string(LENGTH "${pem}" size)
file(WRITE "${OUTPUT}.tmp" "// Generated from ${BUNDLE}; do not edit.\n#include <cstddef>\nnamespace base::http::detail {\nextern const char ca_bundle[];\nextern const std::size_t ca_bundle_size;\nconst char ca_bundle[] = R\"pem(${pem})pem\";\nconst std::size_t ca_bundle_size = ${size};\n}  // namespace base::http::detail\n")
file(RENAME "${OUTPUT}.tmp" "${OUTPUT}")
