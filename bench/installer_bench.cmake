# The installer engine's benchmarks (see installer_bench.cpp).  Run them in a
# build without sanitizers, as root (they need a loop device):
#   cmake -S . -B build-bench && cmake --build build-bench --target installer_bench
#   build-bench/bin/installer_bench
if(TARGET installer_engine AND TARGET test_support)
  add_executable(installer_bench ${CMAKE_CURRENT_SOURCE_DIR}/installer_bench.cpp)
  target_link_libraries(installer_bench PRIVATE installer_engine test_support)
  target_compile_definitions(installer_bench PRIVATE
    QUORBEL_ROOT_IMAGE_FILE="${CMAKE_BINARY_DIR}/payloads/installer/rootfs.img")
  add_dependencies(installer_bench quorbel_root_images)
  quorbel_sanitize(installer_bench)
endif()
