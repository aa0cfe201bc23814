# cpack -G DEB (in a build folder): one Debian package of everything
# `cmake --install` puts in place, its library dependencies found by
# dpkg-shlibdeps from the programs themselves.
set(CPACK_PACKAGE_NAME "corvel")
set(CPACK_PACKAGE_VENDOR "The Corvel developers")
set(CPACK_PACKAGE_CONTACT "The Corvel developers <team@corvel.example>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Use another device as a display and keyboard for this computer")
set(CPACK_PACKAGE_DESCRIPTION
  "Corvel streams this computer's screen to a paired device over the local\n\
network and takes that device's input. The package holds the panel\n\
application (corvel), the headless host (corvel-host), Corvel Viewer\n\
(corvel-viewer), which makes another Linux computer the device, and a\n\
terminal device client (corvel-device).")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGING_INSTALL_PREFIX "/usr")
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION "net")
set(CPACK_DEBIAN_PACKAGE_PRIORITY "optional")
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# The GNOME backend's screen cast streams come through the PipeWire daemon,
# which the programs need not start.
set(CPACK_DEBIAN_PACKAGE_SUGGESTS "pipewire")
# The viewer draws its text in DejaVu Sans.
set(CPACK_DEBIAN_PACKAGE_DEPENDS "fonts-dejavu-core")
# The files cpack packs are root's, whoever builds.
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)

# What Debian asks of every package: its copyright and its changelog, the
# latter compressed reproducibly (no name, no time stamp in the gzip header).
if(CMAKE_SYSTEM_NAME STREQUAL "Linux")
  include(GNUInstallDirs)
  find_program(CORVEL_GZIP gzip REQUIRED)
  set(changelog_gz ${CMAKE_BINARY_DIR}/debian/changelog.gz)
  add_custom_command(
    OUTPUT ${changelog_gz}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/debian
    COMMAND ${CORVEL_GZIP} -9n -c ${CMAKE_CURRENT_LIST_DIR}/debian/changelog > ${changelog_gz}
    DEPENDS ${CMAKE_CURRENT_LIST_DIR}/debian/changelog
    COMMENT "Compressing the package's changelog")
  add_custom_target(corvel_changelog ALL DEPENDS ${changelog_gz})
  install(FILES ${changelog_gz} ${CMAKE_CURRENT_LIST_DIR}/debian/copyright
          DESTINATION ${CMAKE_INSTALL_DOCDIR})
endif()
include(CPack)
