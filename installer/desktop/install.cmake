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
  # guide shows the same line).  Nothing is written outside the prefix.  The
  # policy lets an administrator's password run the program it names as root:
  # a program that anyone but root can change (it, or a folder above it,
  # belongs to another user or is open to others' writes, as in a prefix in a
  # home) would then run as root whatever that user put there, so such a
  # policy is not offered at all.
  install(CODE "set(quorbel_policy_folder \"${CMAKE_INSTALL_DATADIR}/polkit-1/actions\")")
  install(CODE "set(quorbel_program_folder \"${CMAKE_INSTALL_BINDIR}\")")
  install(CODE [[
    set(quorbel_policy "${CMAKE_INSTALL_PREFIX}/${quorbel_policy_folder}/org.quorbel.installer.policy")
    # Who besides root could change the installed program: the first folder
    # on its path (or the program) owned by another user, or writable by a
    # group or by others without the sticky bit.  Not asked of a staged
    # install (DESTDIR), whose files get their owners later.
    set(quorbel_changeable "")
    if("$ENV{DESTDIR}" STREQUAL "")
      set(quorbel_path "${CMAKE_INSTALL_PREFIX}/${quorbel_program_folder}/quorbel-installer")
      while(quorbel_changeable STREQUAL "" AND NOT quorbel_path STREQUAL "/" AND NOT quorbel_path STREQUAL "")
        execute_process(COMMAND stat -L -c "%u %A" "${quorbel_path}" OUTPUT_VARIABLE quorbel_stat
                        OUTPUT_STRIP_TRAILING_WHITESPACE RESULT_VARIABLE quorbel_stat_failed)
        if(NOT quorbel_stat_failed AND quorbel_stat MATCHES "^([0-9]+) .....(.)..(.)(.)$")
          if(NOT CMAKE_MATCH_1 STREQUAL "0")
            set(quorbel_changeable "${quorbel_path} belongs to user ${CMAKE_MATCH_1}")
          elseif(CMAKE_MATCH_2 STREQUAL "w" OR (CMAKE_MATCH_3 STREQUAL "w" AND NOT CMAKE_MATCH_4 MATCHES "[tT]"))
            set(quorbel_changeable "${quorbel_path} can be written by other users")
          endif()
        endif()
        get_filename_component(quorbel_path "${quorbel_path}" DIRECTORY)
      endwhile()
    endif()
    if(NOT quorbel_changeable STREQUAL "")
      message(STATUS "The polkit policy is not offered for 'pkexec quorbel-installer': ${quorbel_changeable}, so root would run a program another user can change.")
      message(STATUS "  Start quorbel-installer from this prefix as yourself (it asks the disk service), or install as root to a prefix only root can change, such as /usr/local.")
    elseif(NOT quorbel_policy STREQUAL "/usr/share/polkit-1/actions/org.quorbel.installer.policy")
      message(STATUS "polkitd reads only /usr/share/polkit-1/actions: for 'pkexec quorbel-installer', copy the policy there as root:")
      message(STATUS "  install -m 0644 ${quorbel_policy} /usr/share/polkit-1/actions/")
    endif()]])
endif()
