# The libraries of the Windows build: static, from the prefix scripts/build-windows-deps made
# (BRACKWEN_WINDOWS_DEPS).
if(NOT BRACKWEN_WINDOWS_DEPS)
  message(FATAL_ERROR "BRACKWEN_WINDOWS_DEPS must name the prefix scripts/build-windows-deps printed")
endif()

# The header-only libraries come from the build machine's Debian packages, copied aside so that
# /usr/include, with the build machine's own C library, never reaches the cross compiler.
set(header_only_dir ${CMAKE_BINARY_DIR}/header-only)
file(COPY /usr/include/nlohmann /usr/include/tl DESTINATION ${header_only_dir})
foreach(header_only IN ITEMS nlohmann_json::nlohmann_json tl::expected)
  add_library(${header_only} INTERFACE IMPORTED GLOBAL)
  set_target_properties(${header_only} PROPERTIES INTERFACE_INCLUDE_DIRECTORIES ${header_only_dir})
endforeach()

# Ed25519 signatures need libcrypto; Windows' own cryptography has no Ed25519.
add_library(OpenSSL::Crypto STATIC IMPORTED GLOBAL)
set_target_properties(OpenSSL::Crypto PROPERTIES
  IMPORTED_LOCATION ${BRACKWEN_WINDOWS_DEPS}/lib/libcrypto.a
  INTERFACE_INCLUDE_DIRECTORIES ${BRACKWEN_WINDOWS_DEPS}/include
  INTERFACE_LINK_LIBRARIES "ws2_32;crypt32;advapi32;user32")

# curl with Windows' own TLS (Schannel).
add_library(CURL::libcurl STATIC IMPORTED GLOBAL)
set_target_properties(CURL::libcurl PROPERTIES
  IMPORTED_LOCATION ${BRACKWEN_WINDOWS_DEPS}/lib/libcurl.a
  INTERFACE_INCLUDE_DIRECTORIES ${BRACKWEN_WINDOWS_DEPS}/include
  INTERFACE_COMPILE_DEFINITIONS CURL_STATICLIB
  INTERFACE_LINK_LIBRARIES "ZLIB::ZLIB;ws2_32;crypt32;bcrypt;secur32;advapi32;iphlpapi;wldap32")

# The static liblzma and libidn2 headers declare their functions for a DLL unless told.
add_compile_definitions(LZMA_API_STATIC IDN2_STATIC)

# The tests' loopback server, under the name the Linux build's pkg-config gives it. Without
# libssl it serves plain HTTP only.
add_library(PkgConfig::HTTPLIB INTERFACE IMPORTED GLOBAL)
set_target_properties(PkgConfig::HTTPLIB PROPERTIES
  INTERFACE_INCLUDE_DIRECTORIES ${BRACKWEN_WINDOWS_DEPS}/include
  INTERFACE_LINK_LIBRARIES "ws2_32")
