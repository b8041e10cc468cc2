# Every library FerroVane links, found once. scripts/setup.sh installs them.
find_package(PkgConfig REQUIRED)
find_package(Threads REQUIRED)
find_package(nlohmann_json 3.11 REQUIRED)
find_package(OpenSSL 3 REQUIRED)
pkg_check_modules(ZSTD REQUIRED IMPORTED_TARGET libzstd)
pkg_check_modules(ARGON2 REQUIRED IMPORTED_TARGET libargon2)
pkg_check_modules(SODIUM REQUIRED IMPORTED_TARGET libsodium)
pkg_check_modules(BROTLIENC REQUIRED IMPORTED_TARGET libbrotlienc)
pkg_check_modules(BROTLIDEC REQUIRED IMPORTED_TARGET libbrotlidec)
pkg_check_modules(CURL REQUIRED IMPORTED_TARGET libcurl)
pkg_check_modules(LIBSECRET REQUIRED IMPORTED_TARGET libsecret-1)

if(FV_BUILD_APP)
  pkg_check_modules(GTK REQUIRED IMPORTED_TARGET gtk+-3.0)
  pkg_check_modules(WEBKIT REQUIRED IMPORTED_TARGET webkit2gtk-4.1)
  pkg_check_modules(APPINDICATOR REQUIRED IMPORTED_TARGET ayatana-appindicator3-0.1)
  pkg_check_modules(LIBNOTIFY REQUIRED IMPORTED_TARGET libnotify)
endif()

if(FV_BUILD_TESTS OR FV_BUILD_BENCH)
  find_package(GTest REQUIRED)
  # The test HTTPS server (Debian builds cpp-httplib as a shared library).
  pkg_check_modules(HTTPLIB REQUIRED IMPORTED_TARGET GLOBAL cpp-httplib)
  include(GoogleTest)
endif()

# BLAKE3: the official C implementation as Debian ships it (librust-blake3-dev),
# compiled here with its x86-64 assembly kernels. Nothing of it is copied into
# this repository.
file(GLOB FV_BLAKE3_DIRS /usr/share/cargo/registry/blake3-*/c)
list(SORT FV_BLAKE3_DIRS ORDER DESCENDING)
list(GET FV_BLAKE3_DIRS 0 FV_BLAKE3_DIR)
if(NOT EXISTS ${FV_BLAKE3_DIR}/blake3.h)
  message(FATAL_ERROR "BLAKE3 C sources not found; run scripts/setup.sh")
endif()
add_library(fv_blake3 STATIC
  ${FV_BLAKE3_DIR}/blake3.c
  ${FV_BLAKE3_DIR}/blake3_dispatch.c
  ${FV_BLAKE3_DIR}/blake3_portable.c
  ${FV_BLAKE3_DIR}/blake3_sse2_x86-64_unix.S
  ${FV_BLAKE3_DIR}/blake3_sse41_x86-64_unix.S
  ${FV_BLAKE3_DIR}/blake3_avx2_x86-64_unix.S
  ${FV_BLAKE3_DIR}/blake3_avx512_x86-64_unix.S)
target_include_directories(fv_blake3 SYSTEM PUBLIC ${FV_BLAKE3_DIR})
set_target_properties(fv_blake3 PROPERTIES POSITION_INDEPENDENT_CODE ON)
