# The seven built-in boot-loader images of skarpel, one per model.
#
# With -DQUORBEL_LOADER_DIR=<folder> the images are taken from that folder,
# named by model code (ip3g.bin, mini.bin, ip4g.bin, ipco.bin, mn2g.bin,
# ipvd.bin, nano.bin); their lengths become the tool's loader lengths.
# Without it the build makes stand-ins: text-marked files of the lengths of
# the model table that are not ARM code and must never be run on an iPod.
set(QUORBEL_LOADER_DIR "" CACHE PATH "Folder with the real built-in boot-loader images (<model code>.bin)")

set(quorbel_loader_models ip3g mini ip4g ipco mn2g ipvd nano)
set(quorbel_loader_length_ip3g 59432)
set(quorbel_loader_length_mini 60560)
set(quorbel_loader_length_ip4g 60964)
set(quorbel_loader_length_ipco 62032)
set(quorbel_loader_length_mn2g 60952)
set(quorbel_loader_length_ipvd 61996)
set(quorbel_loader_length_nano 61704)

set(quorbel_loader_out ${CMAKE_CURRENT_BINARY_DIR}/builtin_loaders)
file(MAKE_DIRECTORY ${quorbel_loader_out})

# Writes the stand-in for one model, touching the file only when its bytes
# change so that a re-run of cmake does not rebuild the tool.
function(quorbel_make_standin_loader code length path)
  set(header "QUORBEL STAND-IN BOOT LOADER - NOT ARM CODE - model ${code}\n")
  set(pattern "QUORBEL STAND-IN ${code} - NOT A BOOT LOADER - ")
  string(LENGTH "${pattern}" pattern_length)
  math(EXPR repeats "${length} / ${pattern_length} + 1")
  string(REPEAT "${pattern}" ${repeats} body)
  string(LENGTH "${header}" header_length)
  math(EXPR body_length "${length} - ${header_length}")
  string(SUBSTRING "${body}" 0 ${body_length} body)
  file(WRITE ${path}.tmp "${header}${body}")
  file(COPY_FILE ${path}.tmp ${path} ONLY_IF_DIFFERENT)
  file(REMOVE ${path}.tmp)
endfunction()

if(NOT QUORBEL_LOADER_DIR)
  message(STATUS "skarpel's built-in boot loaders are stand-ins, not ARM code: do not install them on an iPod "
                 "(set QUORBEL_LOADER_DIR to build with the real images)")
endif()

set(quorbel_loader_entries "")
foreach(code ${quorbel_loader_models})
  if(QUORBEL_LOADER_DIR)
    set(image ${QUORBEL_LOADER_DIR}/${code}.bin)
    if(NOT EXISTS ${image})
      message(FATAL_ERROR "QUORBEL_LOADER_DIR: ${image} is missing (one image per model code is needed)")
    endif()
  else()
    set(image ${quorbel_loader_out}/${code}.bin)
    quorbel_make_standin_loader(${code} ${quorbel_loader_length_${code}} ${image})
  endif()
  list(APPEND quorbel_loader_entries ${code} ${image})
endforeach()
# builtin_loaders::embedded::<model code>() gives that model's image.
quorbel_embed_bytes(${quorbel_loader_out}/builtin_loader_images.cpp NAMESPACE builtin_loaders::embedded
  ENTRIES ${quorbel_loader_entries})

add_library(builtin_loaders STATIC ${CMAKE_CURRENT_SOURCE_DIR}/builtin_loaders/builtin_loaders.cpp
                                   ${quorbel_loader_out}/builtin_loader_images.cpp)
target_include_directories(builtin_loaders PUBLIC ${PROJECT_SOURCE_DIR})
quorbel_sanitize(builtin_loaders)
