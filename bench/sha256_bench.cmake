# Our SHA-256 against the system's (see sha256_bench.cpp).  Run by hand in a
# build without sanitizers:
#   cmake --build <build> --target sha256_bench && <build>/bin/sha256_bench
if(TARGET quorbel_formats AND TARGET quorbel_system_sha256)
  add_executable(sha256_bench ${CMAKE_CURRENT_SOURCE_DIR}/sha256_bench.cpp)
  target_link_libraries(sha256_bench PRIVATE quorbel_formats quorbel_system_sha256)
  quorbel_sanitize(sha256_bench)
endif()
