# The tests of a Windows build, run through wine (the toolchain file's
# emulator).  Only the tests that need nothing Linux alone has are built:
# the on-disk formats, the in-memory drive, skarpel's operations on disk
# image files, and the faces the window framework draws with.  Loop
# devices, the device manager, other users, mounts, the Linux checkers
# (sfdisk, e2fsck, fsck.vfat) and the Qt window are Linux only;
# scripts/compare-windows.sh compares the Windows skarpel with the Linux
# one, and scripts/build-windows.sh runs the Windows installer.
if(NOT QUORBEL_TEST_HOOKS)
  message(STATUS "QUORBEL_TEST_HOOKS is off: the test programs are not built")
  return()
endif()
message(STATUS "Windows build: the tests that need loop devices, the device manager, other users, "
               "mounts, the Linux checkers or the Qt window are not built")
set(quorbel_windows_tests
  formats/formats_test quorbel_formats
  platform/memory_drive_test quorbel_platform
  platform/disk_candidates_test quorbel_platform
  platform/portable_rules_test quorbel_platform
  platform/file_copy_test quorbel_platform
  platform/windows/image_claim_test quorbel_platform
  platform/sha256_digest_test quorbel_system_sha256
  patcher/firmware_directory_test skarpel_core
  patcher/partition_table_test skarpel_core
  patcher/scan_test skarpel_core
  platform/windows/window_faces_test quorbel_vcl
)
# The window framework, for its faces' test: this build has no installer.
if(NOT TARGET quorbel_vcl)
  add_subdirectory(${PROJECT_SOURCE_DIR}/platform/windows/vcl ${CMAKE_BINARY_DIR}/platform/windows/vcl)
endif()
list(LENGTH quorbel_windows_tests count)
math(EXPR last "${count} - 2")
foreach(i RANGE 0 ${last} 2)
  math(EXPR next "${i} + 1")
  list(GET quorbel_windows_tests ${i} source)
  list(GET quorbel_windows_tests ${next} library)
  get_filename_component(name ${source} NAME)
  add_executable(${name} ${CMAKE_CURRENT_SOURCE_DIR}/${source}.cpp)
  target_link_libraries(${name} PRIVATE ${library} test_support GTest::gtest_main)
  quorbel_test_program(${name})
  # One test per program: discovering every case would start wine for each.
  add_test(NAME ${name} COMMAND ${name})
  set_tests_properties(${name} PROPERTIES ENVIRONMENT "QUORBEL_BIN_DIR=${CMAKE_BINARY_DIR}/bin;WINEDEBUG=-all")
endforeach()
# The system's SHA-256 is checked against our own.
target_link_libraries(sha256_digest_test PRIVATE quorbel_formats)
