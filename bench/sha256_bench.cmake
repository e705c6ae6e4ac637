# Our SHA-256 against libcrypto's, where the system has it (see
# sha256_bench.cpp).  Run by hand in a build without sanitizers:
#   cmake --build <build> --target sha256_bench && <build>/bin/sha256_bench
find_package(OpenSSL QUIET COMPONENTS Crypto)
if(OpenSSL_FOUND AND TARGET quorbel_formats)
  add_executable(sha256_bench ${CMAKE_CURRENT_SOURCE_DIR}/sha256_bench.cpp)
  target_link_libraries(sha256_bench PRIVATE quorbel_formats OpenSSL::Crypto)
  quorbel_sanitize(sha256_bench)
endif()
