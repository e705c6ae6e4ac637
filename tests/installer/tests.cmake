# The engine's tests: every tests/installer/*_test.cpp, linked with the engine.
quorbel_add_tests(installer LIBS installer_engine)

# They compare the payload files with what the engine writes, and use the
# built root image.
file(GLOB quorbel_engine_tests CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/installer/*_test.cpp)
foreach(source ${quorbel_engine_tests})
  get_filename_component(name ${source} NAME_WE)
  target_compile_definitions(${name} PRIVATE
    QUORBEL_PAYLOAD_DIR="${CMAKE_BINARY_DIR}/payloads/installer"
    QUORBEL_LOADER_FILE="${QUORBEL_LOADER_FILE}"
    QUORBEL_LOADER_IS_STANDIN=$<IF:$<BOOL:${QUORBEL_BOOTLOADER_BIN}>,0,1>
    QUORBEL_ATTACH_PROBE="$<TARGET_FILE:installer_attach_probe>"
    QUORBEL_PAYLOAD_TOOL="$<TARGET_FILE:payload_tool>"
    QUORBEL_ROOTFS_TREE="${PROJECT_SOURCE_DIR}/payloads/rootfs"
    QUORBEL_ROOTFS_CONFIG="${PROJECT_SOURCE_DIR}/payloads/rootfs-mke2fs.conf"
    QUORBEL_ROOT_IMAGE_IS_BUILT=$<IF:$<BOOL:${QUORBEL_ROOT_IMAGE}>,0,1>
    QUORBEL_ROOT_IMAGE_SCRIPT="${PROJECT_SOURCE_DIR}/payloads/make_root_image.sh")
  add_dependencies(${name} quorbel_root_images installer_attach_probe)
endforeach()

# A small program with the root images attached the way the installer gets
# them, to test the post-build step.
add_executable(installer_attach_probe ${CMAKE_CURRENT_SOURCE_DIR}/installer/attach_probe.cpp)
quorbel_attach_root_images(installer_attach_probe)
