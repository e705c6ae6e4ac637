# The installer window's tests.  The window test programs run the real
# toolkit on Qt's offscreen platform and save screenshots into the build
# folder; the program test starts the built installer under Xvfb.
find_package(Qt6 REQUIRED COMPONENTS Widgets Test)

set(window_test_dir ${CMAKE_CURRENT_SOURCE_DIR}/window)
# The checks of a disk the installer finished, by independent tools: the
# window's tests and the whole install's (install_robustness) link them.
# installer_engine for the build constants (installer/build_config.h).
add_library(finished_disk_checks STATIC ${window_test_dir}/finished_disk.cpp)
target_link_libraries(finished_disk_checks PUBLIC installer_engine test_support GTest::gtest)
quorbel_sanitize(finished_disk_checks)
add_library(window_test_support STATIC ${window_test_dir}/window_test_support.cpp)
target_link_libraries(window_test_support PUBLIC quorbel_vcl finished_disk_checks
  Qt6::Widgets Qt6::Test GTest::gtest)
quorbel_sanitize(window_test_support)

set(window_test_environment
  "QT_QPA_PLATFORM=offscreen"
  "QUORBEL_BIN_DIR=${CMAKE_BINARY_DIR}/bin"
  "QUORBEL_SOURCE_DIR=${PROJECT_SOURCE_DIR}"
  "QUORBEL_SCREENSHOT_DIR=${CMAKE_BINARY_DIR}/screenshots"
  "LSAN_OPTIONS=suppressions=${window_test_dir}/lsan_toolkit.supp:print_suppressions=0"
  "XDG_RUNTIME_DIR=${CMAKE_BINARY_DIR}/window-test-runtime"
  # The install logs of the window's tests, kept out of the home of whoever runs them.
  "XDG_STATE_HOME=${CMAKE_BINARY_DIR}/window-test-state")
file(MAKE_DIRECTORY ${CMAKE_BINARY_DIR}/window-test-runtime ${CMAKE_BINARY_DIR}/window-test-state)
file(CHMOD ${CMAKE_BINARY_DIR}/window-test-state DIRECTORY_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE)
file(CHMOD ${CMAKE_BINARY_DIR}/window-test-runtime DIRECTORY_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE)

# The window built with UseJapanese, against its own copy of the build constants.
set(QUORBEL_USE_JAPANESE_SAVED ${QUORBEL_USE_JAPANESE})
set(QUORBEL_USE_JAPANESE 1)
configure_file(${PROJECT_SOURCE_DIR}/installer/build_config.h.in
  ${CMAKE_CURRENT_BINARY_DIR}/japanese-config/installer/build_config.h @ONLY)
set(QUORBEL_USE_JAPANESE ${QUORBEL_USE_JAPANESE_SAVED})
quorbel_add_window_library(installer_window_japanese BUILD_CONFIG_DIR ${CMAKE_CURRENT_BINARY_DIR}/japanese-config)

# The window's test programs are compiled as position-independent code, as
# Qt asks, so they share headers of their own.
quorbel_shared_test_headers(window_test_program_headers LIBS Qt6::Widgets Qt6::Test GTest::gtest
  HEADERS ${QUORBEL_TEST_HEADERS} <QLabel> <QMessageBox> <QPushButton> <QTest>)

function(quorbel_add_window_test name)
  cmake_parse_arguments(ARG "ROOT_IMAGES" "RUNS_PROGRAM" "LIBS;DEPENDS" ${ARGN})
  add_executable(${name} ${window_test_dir}/${name}.cpp)
  target_link_libraries(${name} PRIVATE ${ARG_LIBS} window_test_support GTest::gtest_main)
  quorbel_sanitize(${name})
  quorbel_test_program(${name} HEADERS_FROM window_test_program_headers)
  if(ARG_DEPENDS)
    add_dependencies(${name} ${ARG_DEPENDS})
  endif()
  # The window reads the root image from the end of the running program, and
  # holds that file exclusively while it does: the tests of one program file
  # take turns.
  set(program_lock "")
  if(ARG_ROOT_IMAGES)
    quorbel_attach_root_images(${name})
    set(program_lock "program-file:${name}")
  elseif(ARG_RUNS_PROGRAM)
    set(program_lock "program-file:${ARG_RUNS_PROGRAM}")
  endif()
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 TEST_LIST ${name}_TESTS)
  # The discovery hands a property's value on as separate words, so a value of
  # several variables would lose all but the first: the environment is set by
  # a file that ctest reads after the discovered tests.
  set(environment_file ${CMAKE_CURRENT_BINARY_DIR}/${name}_environment.cmake)
  file(WRITE ${environment_file}
    "if(${name}_TESTS)\n"
    "  set_tests_properties(\${${name}_TESTS} PROPERTIES ENVIRONMENT \"${window_test_environment}\")\n"
    "  if(NOT \"${program_lock}\" STREQUAL \"\")\n"
    "    set_tests_properties(\${${name}_TESTS} PROPERTIES RESOURCE_LOCK \"${program_lock}\")\n"
    "  endif()\n"
    "endif()\n")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${environment_file})
endfunction()

quorbel_add_window_test(vcl_layer_test)
quorbel_test_tier(vcl_layer_test LABELS quick)
quorbel_add_window_test(installer_window_test ROOT_IMAGES LIBS installer_window DEPENDS skarpel)
quorbel_add_window_test(japanese_window_test ROOT_IMAGES LIBS installer_window_japanese DEPENDS skarpel)
quorbel_add_window_test(installer_program_test RUNS_PROGRAM quorbel-installer DEPENDS quorbel-installer skarpel)
# A screen reader's view of the built installer, over the accessibility bus.
find_package(Qt6 REQUIRED COMPONENTS DBus)
quorbel_add_window_test(screen_reader_test RUNS_PROGRAM quorbel-installer DEPENDS quorbel-installer skarpel
  LIBS Qt6::DBus)
quorbel_add_window_test(desktop_install_test RUNS_PROGRAM quorbel-installer DEPENDS quorbel-installer skarpel)
quorbel_add_window_test(headless_program_test RUNS_PROGRAM quorbel-installer DEPENDS quorbel-installer skarpel)
target_compile_definitions(headless_program_test PRIVATE QUORBEL_TEST_PROJECT_VERSION="${PROJECT_VERSION}")
quorbel_add_window_test(payload_set_program_test RUNS_PROGRAM quorbel-installer DEPENDS quorbel-installer skarpel)
quorbel_add_window_test(payload_set_window_test ROOT_IMAGES LIBS installer_window DEPENDS skarpel)
