# Robustness of the whole install: faults at every disk operation of the
# installer and of its skarpel, processes killed between chunks, hostile
# neighbours in the temporary directory, disks in use.
#
# The tests run the installer as users run it without a window,
# quorbel-installer --cli --yes (this build's, with the test hooks: it marks
# its steps and counts its operations), and the skarpel it carries.

add_library(install_robustness_support STATIC ${CMAKE_CURRENT_SOURCE_DIR}/install_robustness/install_harness.cpp)
target_link_libraries(install_robustness_support PUBLIC finished_disk_checks)
quorbel_sanitize(install_robustness_support)

# The baseline every test of the whole install starts from, made once per
# test run before them.
add_executable(install_baseline ${CMAKE_CURRENT_SOURCE_DIR}/install_robustness/install_baseline_main.cpp)
target_link_libraries(install_baseline PRIVATE install_robustness_support GTest::gtest_main)
quorbel_sanitize(install_baseline)
add_dependencies(install_baseline quorbel-installer skarpel)
add_test(NAME install_baseline COMMAND install_baseline)
set_tests_properties(install_baseline PROPERTIES FIXTURES_SETUP install_baseline
  ENVIRONMENT "QUORBEL_BIN_DIR=${CMAKE_BINARY_DIR}/bin")

# The fault, kill and power-cut sweeps of the whole install are the longest tests.
quorbel_add_tests(install_robustness LIBS install_robustness_support FIXTURE install_baseline
  SWEEPS install_fault_injection_test install_sigkill_test install_power_cut_test restore_faults_test
    install_interrupted_move_test)
file(GLOB quorbel_install_robustness_tests CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/install_robustness/*_test.cpp)
foreach(source ${quorbel_install_robustness_tests})
  get_filename_component(name ${source} NAME_WE)
  add_dependencies(${name} quorbel-installer skarpel)
endforeach()
