# The install engine: every step of the install, callable without the window.
# The window (window.cmake) links installer_engine and calls
# quorbel_attach_root_images() on the installer program.

# RootImageSize, SecondImageSize and UseJapanese for the code.
set(quorbel_generated ${CMAKE_BINARY_DIR}/generated)
configure_file(${CMAKE_CURRENT_SOURCE_DIR}/build_config.h.in ${quorbel_generated}/installer/build_config.h @ONLY)

# The patching tool, the boot loader and the template, built in as constant
# bytes (installer/payloads.h).  skarpel_payload is linked into
# payloads/installer (patcher/CMakeLists.txt).
set(QUORBEL_PATCHER_FILE ${CMAKE_BINARY_DIR}/payloads/installer/skarpel_payload${CMAKE_EXECUTABLE_SUFFIX})
set(quorbel_blobs ${quorbel_generated}/installer/payload_blobs.cpp)
quorbel_embed_bytes(${quorbel_blobs} NAMESPACE installer HEADER installer/payloads.h
  ENTRIES PatcherPayload ${QUORBEL_PATCHER_FILE}
          LoaderPayload ${QUORBEL_LOADER_FILE}
          TemplatePayload ${QUORBEL_TEMPLATE_FILE})

add_library(installer_engine STATIC
  ${CMAKE_CURRENT_SOURCE_DIR}/appended_images.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/device_io.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/discovery.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/engine_services.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/firmware_layout.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/install_checks.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/install_ends.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/install_failure.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/install_log.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/install_sequence.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/install_state.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/install_state_steps.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/patcher_launch.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/payload_set.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/payload_store.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/raw_transfers.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/sector_zero.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/system_area_backup.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/backup_retention.cpp
  ${quorbel_blobs}
)
target_include_directories(installer_engine PUBLIC ${PROJECT_SOURCE_DIR} ${quorbel_generated})
target_link_libraries(installer_engine PUBLIC quorbel_formats quorbel_platform quorbel_system_sha256)
add_dependencies(installer_engine quorbel_installer_payloads skarpel_payload)
quorbel_sanitize(installer_engine)

# Appends the root image (and the second image) behind the program `target`
# after every link of it.  The images are link dependencies, so a new image
# links the program anew and is appended again.
function(quorbel_attach_root_images target)
  add_dependencies(${target} quorbel_root_images)
  set_property(TARGET ${target} APPEND PROPERTY LINK_DEPENDS ${QUORBEL_ROOT_IMAGE_FILES})
  add_custom_command(TARGET ${target} POST_BUILD
    COMMAND payload_tool attach $<TARGET_FILE:${target}> ${QUORBEL_ROOT_IMAGE_FILES}
    COMMENT "Appending the root file-system image to ${target}"
    VERBATIM)
endfunction()
