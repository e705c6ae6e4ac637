# What `cmake --install` puts in place: both programs, the installer's desktop
# file and icon, the polkit policy, a man page for each program, the FAT32
# conversion guide and the page on payload sets.
include(GNUInstallDirs)
set(quorbel_desktop_dir ${CMAKE_CURRENT_LIST_DIR})
set(quorbel_desktop_out ${CMAKE_BINARY_DIR}/desktop)

# The programs as built, byte for byte: the installer carries its root image
# behind its end, which nothing may rewrite.
install(PROGRAMS $<TARGET_FILE:skarpel> DESTINATION ${CMAKE_INSTALL_BINDIR})
install(FILES ${PROJECT_SOURCE_DIR}/patcher/skarpel.1 DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
# The guide skarpel's FAT32 warning names (patcher/CMakeLists.txt).
install(FILES ${PROJECT_SOURCE_DIR}/docs/fat32-conversion.md DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/quorbel)
if(QUORBEL_BUILD_INSTALLER)
  install(PROGRAMS $<TARGET_FILE:quorbel-installer> DESTINATION ${CMAKE_INSTALL_BINDIR})
  # What a payload set holds and how to make one (the man page names it).
  install(FILES ${PROJECT_SOURCE_DIR}/docs/payloads.md DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/quorbel)
  # The desktop file and the policy name the installed program by its full
  # path, which is known only when installing (--prefix may change it).
  install(CODE "
    set(QUORBEL_INSTALLED_INSTALLER \"\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_BINDIR}/quorbel-installer\")
    configure_file(\"${quorbel_desktop_dir}/quorbel-installer.desktop.in\"
                   \"${quorbel_desktop_out}/quorbel-installer.desktop\" @ONLY)
    configure_file(\"${quorbel_desktop_dir}/org.quorbel.installer.policy.in\"
                   \"${quorbel_desktop_out}/org.quorbel.installer.policy\" @ONLY)")
  install(FILES ${quorbel_desktop_out}/quorbel-installer.desktop DESTINATION ${CMAKE_INSTALL_DATADIR}/applications)
  install(FILES ${PROJECT_SOURCE_DIR}/installer/window/resources/quorbel-installer.png
          DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/128x128/apps)
  install(FILES ${quorbel_desktop_out}/org.quorbel.installer.policy
          DESTINATION ${CMAKE_INSTALL_DATADIR}/polkit-1/actions)
  install(FILES ${quorbel_desktop_dir}/quorbel-installer.1 DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
  # polkitd reads actions from /usr/share/polkit-1/actions alone: with any
  # other prefix the install says exactly what to copy where (the installing
  # guide shows the same line).  Nothing is written outside the prefix.
  install(CODE "set(quorbel_policy_folder \"${CMAKE_INSTALL_DATADIR}/polkit-1/actions\")")
  install(CODE [[
    set(quorbel_policy "${CMAKE_INSTALL_PREFIX}/${quorbel_policy_folder}/org.quorbel.installer.policy")
    if(NOT quorbel_policy STREQUAL "/usr/share/polkit-1/actions/org.quorbel.installer.policy")
      message(STATUS "polkitd reads only /usr/share/polkit-1/actions: for 'pkexec quorbel-installer', copy the policy there as root:")
      message(STATUS "  install -m 0644 ${quorbel_policy} /usr/share/polkit-1/actions/")
    endif()]])
endif()
