# Robustness of the whole install: faults at every disk operation of the
# installer and of its skarpel, processes killed between chunks, hostile
# neighbours in the temporary directory, disks in use.
#
# The tests run install_sequence_runner, the installer's one install sequence
# without a window, carrying the root image as the installer does and marking
# its steps as the headless mode does.
add_executable(install_sequence_runner ${CMAKE_CURRENT_SOURCE_DIR}/install_robustness/install_sequence_runner.cpp
  ${PROJECT_SOURCE_DIR}/installer/headless/step_marks.cpp)
target_link_libraries(install_sequence_runner PRIVATE installer_engine)
quorbel_sanitize(install_sequence_runner)
quorbel_attach_root_images(install_sequence_runner)

add_library(install_robustness_support STATIC ${CMAKE_CURRENT_SOURCE_DIR}/install_robustness/install_harness.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/window/finished_disk.cpp)
target_link_libraries(install_robustness_support PUBLIC installer_engine test_support GTest::gtest)
quorbel_sanitize(install_robustness_support)

# The fault, kill and power-cut sweeps of the whole install are the longest tests.
quorbel_add_tests(install_robustness LIBS install_robustness_support
  SWEEPS install_fault_injection_test install_sigkill_test install_power_cut_test restore_faults_test)
file(GLOB quorbel_install_robustness_tests CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/install_robustness/*_test.cpp)
foreach(source ${quorbel_install_robustness_tests})
  get_filename_component(name ${source} NAME_WE)
  add_dependencies(${name} install_sequence_runner skarpel)
endforeach()
