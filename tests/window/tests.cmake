# The installer window's tests.  Every window test program runs the real
# toolkit on Qt's offscreen platform and saves screenshots into the build
# folder; the program test starts the built installer under Xvfb.
find_package(Qt6 REQUIRED COMPONENTS Widgets Test)

set(window_test_dir ${CMAKE_CURRENT_SOURCE_DIR}/window)
add_library(window_test_support STATIC ${window_test_dir}/window_test_support.cpp)
target_link_libraries(window_test_support PUBLIC quorbel_vcl test_support Qt6::Widgets Qt6::Test GTest::gtest)
quorbel_sanitize(window_test_support)

set(window_test_environment
  "QT_QPA_PLATFORM=offscreen"
  "QUORBEL_BIN_DIR=${CMAKE_BINARY_DIR}/bin"
  "QUORBEL_SOURCE_DIR=${PROJECT_SOURCE_DIR}"
  "QUORBEL_SCREENSHOT_DIR=${CMAKE_BINARY_DIR}/screenshots"
  "LSAN_OPTIONS=suppressions=${window_test_dir}/lsan_toolkit.supp:print_suppressions=0"
  "XDG_RUNTIME_DIR=${CMAKE_BINARY_DIR}/window-test-runtime")
file(MAKE_DIRECTORY ${CMAKE_BINARY_DIR}/window-test-runtime)
file(CHMOD ${CMAKE_BINARY_DIR}/window-test-runtime DIRECTORY_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE)

function(quorbel_add_window_test name)
  cmake_parse_arguments(ARG "" "" "LIBS" ${ARGN})
  add_executable(${name} ${window_test_dir}/${name}.cpp)
  target_link_libraries(${name} PRIVATE ${ARG_LIBS} window_test_support GTest::gtest_main)
  quorbel_sanitize(${name})
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 TEST_LIST ${name}_TESTS)
  # The discovery hands a property's value on as separate words, so a value of
  # several variables would lose all but the first: the environment is set by
  # a file that ctest reads after the discovered tests.
  set(environment_file ${CMAKE_CURRENT_BINARY_DIR}/${name}_environment.cmake)
  file(WRITE ${environment_file}
    "if(${name}_TESTS)\n"
    "  set_tests_properties(\${${name}_TESTS} PROPERTIES ENVIRONMENT \"${window_test_environment}\")\n"
    "endif()\n")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${environment_file})
endfunction()

quorbel_add_window_test(vcl_layer_test)
