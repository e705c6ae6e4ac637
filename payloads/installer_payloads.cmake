# The installer's payloads: the sector-zero template, the ARM boot loader and
# the root file-system image (and a second image), with the build options that
# choose them.  The patching tool, the fourth payload, is the statically
# linked `skarpel_payload` of patcher/.
#
# Options:
#   QUORBEL_BOOTLOADER_BIN      the real ARM boot-loader binary; without it the
#                               build makes a clearly marked stand-in of 53,276 bytes
#   QUORBEL_ROOT_IMAGE          a ready root image of exactly QUORBEL_ROOT_IMAGE_SIZE
#                               bytes; without it the image is built from payloads/rootfs
#   QUORBEL_SECOND_IMAGE        the second image, exactly QUORBEL_SECOND_IMAGE_SIZE bytes
#   QUORBEL_ROOT_IMAGE_SIZE     RootImageSize (32,901,120: the Linux partition's 16,065 sectors)
#   QUORBEL_SECOND_IMAGE_SIZE   SecondImageSize (0)
#   QUORBEL_USE_JAPANESE        UseJapanese (0)
set(QUORBEL_BOOTLOADER_BIN "" CACHE FILEPATH "The real ARM boot-loader binary the installer puts on the iPod")
set(QUORBEL_ROOT_IMAGE "" CACHE FILEPATH "A ready root file-system image (exactly QUORBEL_ROOT_IMAGE_SIZE bytes)")
set(QUORBEL_SECOND_IMAGE "" CACHE FILEPATH "The second root image, written when UseJapanese is nonzero")
set(QUORBEL_ROOT_IMAGE_SIZE 32901120 CACHE STRING "RootImageSize: bytes of the root image appended to the installer")
set(QUORBEL_SECOND_IMAGE_SIZE 0 CACHE STRING "SecondImageSize: bytes of the second image appended behind it")
set(QUORBEL_USE_JAPANESE 0 CACHE STRING "UseJapanese: nonzero selects the Japanese texts and the second image")

set(quorbel_linux_partition_bytes 32901120)  # 16,065 sectors of 2048 bytes
foreach(option QUORBEL_ROOT_IMAGE_SIZE QUORBEL_SECOND_IMAGE_SIZE QUORBEL_USE_JAPANESE)
  if(NOT ${option} MATCHES "^[0-9]+$")
    message(FATAL_ERROR "${option} must be a whole number, not '${${option}}'")
  endif()
endforeach()
foreach(option QUORBEL_ROOT_IMAGE_SIZE QUORBEL_SECOND_IMAGE_SIZE)
  math(EXPR remainder "${${option}} % 2048")
  if(remainder OR ${option} GREATER quorbel_linux_partition_bytes)
    message(FATAL_ERROR "${option} (${${option}}) must be whole 2048-byte sectors and fit the Linux partition "
                        "(${quorbel_linux_partition_bytes} bytes)")
  endif()
endforeach()
# A Japanese build writes the second image; without one it would end an
# install "successfully" with an empty Linux partition.
if(NOT QUORBEL_USE_JAPANESE EQUAL 0 AND QUORBEL_SECOND_IMAGE_SIZE EQUAL 0)
  message(FATAL_ERROR "QUORBEL_USE_JAPANESE is set: give the second image with QUORBEL_SECOND_IMAGE "
                      "and QUORBEL_SECOND_IMAGE_SIZE")
endif()
if(QUORBEL_ROOT_IMAGE_SIZE EQUAL 0)
  message(FATAL_ERROR "QUORBEL_ROOT_IMAGE_SIZE must not be 0")
endif()

# A ready image must have exactly the size the installer counts back by.
function(quorbel_require_image_size option size)
  if(NOT EXISTS "${${option}}")
    message(FATAL_ERROR "${option}: ${${option}} does not exist")
  endif()
  file(SIZE "${${option}}" actual)
  if(NOT actual EQUAL size)
    message(FATAL_ERROR "${option}: ${${option}} is ${actual} bytes; it must be exactly ${size} bytes")
  endif()
endfunction()

set(quorbel_payload_dir ${CMAKE_CURRENT_BINARY_DIR}/installer)
file(MAKE_DIRECTORY ${quorbel_payload_dir})

# The build's own generators; build tools, never shipped.
add_executable(make_sector_zero ${CMAKE_CURRENT_SOURCE_DIR}/tools/make_sector_zero.cpp)
add_executable(payload_tool ${CMAKE_CURRENT_SOURCE_DIR}/tools/payload_tool.cpp
                            ${PROJECT_SOURCE_DIR}/formats/elf_image.cpp
                            ${PROJECT_SOURCE_DIR}/formats/pe_image.cpp)
foreach(tool make_sector_zero payload_tool)
  target_include_directories(${tool} PRIVATE ${PROJECT_SOURCE_DIR})
  set_target_properties(${tool} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR}/tools)
endforeach()

# The sector-zero template.
set(quorbel_template_file ${quorbel_payload_dir}/sector_zero.bin)
add_custom_command(OUTPUT ${quorbel_template_file}
  COMMAND make_sector_zero ${quorbel_template_file}
  DEPENDS make_sector_zero
  COMMENT "Laying out the sector-zero template"
  VERBATIM)

# The ARM boot loader.
if(QUORBEL_BOOTLOADER_BIN)
  if(NOT EXISTS "${QUORBEL_BOOTLOADER_BIN}")
    message(FATAL_ERROR "QUORBEL_BOOTLOADER_BIN: ${QUORBEL_BOOTLOADER_BIN} does not exist")
  endif()
  set(quorbel_loader_file ${QUORBEL_BOOTLOADER_BIN})
else()
  set(quorbel_loader_file ${quorbel_payload_dir}/bootloader-standin.bin)
  add_custom_command(OUTPUT ${quorbel_loader_file}
    COMMAND payload_tool standin-loader ${quorbel_loader_file} 53276
    DEPENDS payload_tool
    COMMENT "Making the stand-in for the ARM boot loader (not ARM code)"
    VERBATIM)
endif()

# The root file-system image.
if(QUORBEL_ROOT_IMAGE)
  quorbel_require_image_size(QUORBEL_ROOT_IMAGE ${QUORBEL_ROOT_IMAGE_SIZE})
  set(quorbel_root_image_file ${quorbel_payload_dir}/rootfs.img)
  add_custom_command(OUTPUT ${quorbel_root_image_file}
    COMMAND payload_tool check-size ${QUORBEL_ROOT_IMAGE} ${QUORBEL_ROOT_IMAGE_SIZE}
    COMMAND ${CMAKE_COMMAND} -E copy ${QUORBEL_ROOT_IMAGE} ${quorbel_root_image_file}
    DEPENDS ${QUORBEL_ROOT_IMAGE} payload_tool
    COMMENT "Taking the root file-system image ${QUORBEL_ROOT_IMAGE}"
    VERBATIM)
else()
  set(quorbel_root_image_file ${quorbel_payload_dir}/rootfs.img)
  file(GLOB_RECURSE quorbel_rootfs_files CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/rootfs/*)
  add_custom_command(OUTPUT ${quorbel_root_image_file}
    COMMAND sh ${CMAKE_CURRENT_SOURCE_DIR}/make_root_image.sh ${CMAKE_CURRENT_SOURCE_DIR}/rootfs
            ${CMAKE_CURRENT_SOURCE_DIR}/rootfs-mke2fs.conf ${quorbel_payload_dir}/rootfs-tree
            ${quorbel_root_image_file} ${QUORBEL_ROOT_IMAGE_SIZE}
    DEPENDS ${quorbel_rootfs_files} ${CMAKE_CURRENT_SOURCE_DIR}/make_root_image.sh
            ${CMAKE_CURRENT_SOURCE_DIR}/rootfs-mke2fs.conf
    COMMENT "Building the ext2 root file-system image from payloads/rootfs"
    VERBATIM)
endif()

# The second image.
set(quorbel_image_files ${quorbel_root_image_file})
if(QUORBEL_SECOND_IMAGE_SIZE GREATER 0 OR QUORBEL_SECOND_IMAGE)
  if(NOT QUORBEL_SECOND_IMAGE)
    message(FATAL_ERROR "QUORBEL_SECOND_IMAGE_SIZE is ${QUORBEL_SECOND_IMAGE_SIZE}: give the image with QUORBEL_SECOND_IMAGE")
  endif()
  quorbel_require_image_size(QUORBEL_SECOND_IMAGE ${QUORBEL_SECOND_IMAGE_SIZE})
  list(APPEND quorbel_image_files ${QUORBEL_SECOND_IMAGE})
endif()

add_custom_target(quorbel_installer_payloads DEPENDS ${quorbel_template_file} ${quorbel_loader_file})
add_custom_target(quorbel_root_images DEPENDS ${quorbel_root_image_file})

# For installer/engine.cmake, which lives in another folder.
set(QUORBEL_TEMPLATE_FILE ${quorbel_template_file} CACHE INTERNAL "")
set(QUORBEL_LOADER_FILE ${quorbel_loader_file} CACHE INTERNAL "")
if(QUORBEL_BOOTLOADER_BIN)
  set(QUORBEL_LOADER_IS_STANDIN false CACHE INTERNAL "")
else()
  set(QUORBEL_LOADER_IS_STANDIN true CACHE INTERNAL "")
endif()
set(QUORBEL_ROOT_IMAGE_FILES ${quorbel_image_files} CACHE INTERNAL "")
