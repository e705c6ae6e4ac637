# The installer's window (Unit1) and the program quorbel-installer.
set(QUORBEL_WINDOW_DIR ${CMAKE_CURRENT_LIST_DIR})

# Image1's picture, built in as the bytes of the bitmap file.
set(ipod_picture_cpp ${CMAKE_CURRENT_BINARY_DIR}/ipod_picture.cpp)
quorbel_embed_bytes(${ipod_picture_cpp} NAMESPACE installer HEADER installer/window/resources/ipod_picture.h
  ENTRIES IpodPicture ${QUORBEL_WINDOW_DIR}/resources/ipod.bmp)
add_library(installer_window_picture STATIC ${ipod_picture_cpp})
target_include_directories(installer_window_picture PUBLIC ${PROJECT_SOURCE_DIR})
quorbel_sanitize(installer_window_picture)

# The window with its handlers and install sequence.  UseJapanese comes from
# the build constants (installer/build_config.h); a test build of the window in
# the other language passes a folder holding its own copy of that header.
# (tests/window calls this from its own folder, so the path is spelt out.)
function(quorbel_add_window_library name)
  cmake_parse_arguments(ARG "" "BUILD_CONFIG_DIR" "" ${ARGN})
  # The done state shows the way back as --check gives it.
  add_library(${name} STATIC ${PROJECT_SOURCE_DIR}/installer/window/Unit1.cpp
    ${PROJECT_SOURCE_DIR}/installer/headless/check_mode.cpp)
  if(ARG_BUILD_CONFIG_DIR)
    target_include_directories(${name} BEFORE PUBLIC ${ARG_BUILD_CONFIG_DIR})
  endif()
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR})
  target_link_libraries(${name} PUBLIC installer_engine quorbel_vcl installer_window_picture)
  quorbel_sanitize(${name})
endfunction()

quorbel_add_window_library(installer_window)

# The headless mode (installer/headless); its step marks exist only in a build
# with the test hooks.
if(QUORBEL_TEST_HOOKS)
  set(quorbel_step_marks ${PROJECT_SOURCE_DIR}/installer/headless/step_marks.cpp)
else()
  set(quorbel_step_marks ${PROJECT_SOURCE_DIR}/installer/headless/step_marks_absent.cpp)
endif()
add_executable(quorbel-installer ${QUORBEL_WINDOW_DIR}/installer_main.cpp
  ${PROJECT_SOURCE_DIR}/installer/headless/headless_install.cpp ${quorbel_step_marks})
target_compile_definitions(quorbel-installer PRIVATE QUORBEL_VERSION="${PROJECT_VERSION}")
target_link_libraries(quorbel-installer PRIVATE installer_window)
if(NOT WIN32)
  target_link_libraries(quorbel-installer PRIVATE quorbel_udisks)
endif()
quorbel_sanitize(quorbel-installer)
if(WIN32)
  # A window program: no console of its own.
  target_link_options(quorbel-installer PRIVATE -mwindows)
  quorbel_windows_resources(quorbel-installer "Quorbel Installer for 5.5G"
    MANIFEST ${QUORBEL_WINDOW_DIR}/resources/installer.manifest)
endif()
quorbel_attach_root_images(quorbel-installer)
