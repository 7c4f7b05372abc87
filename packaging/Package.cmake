# Debian packages, built with `cpack -G DEB` in the build directory:
#   quorvane          the tool, its manual, the settings (a conffile, mode
#                     0600) and a disabled systemd unit; Recommends the
#                     dialogs, so a headless image can do without GTK
#   quorvane-dialogs  the GTK dialog module
# Files that only the packages carry are in components that a plain
# `cmake --install` leaves out.

install(FILES config/quorvane.toml.example DESTINATION /etc/quorvane RENAME quorvane.toml
        PERMISSIONS OWNER_READ OWNER_WRITE COMPONENT package EXCLUDE_FROM_ALL)
install(FILES packaging/quorvane.service DESTINATION /lib/systemd/system
        COMPONENT package EXCLUDE_FROM_ALL)
install(FILES packaging/copyright DESTINATION share/doc/quorvane COMPONENT package EXCLUDE_FROM_ALL)
install(FILES packaging/copyright DESTINATION share/doc/quorvane-dialogs
        COMPONENT dialogs_doc EXCLUDE_FROM_ALL)

set(changelog ${CMAKE_BINARY_DIR}/changelog.gz)
add_custom_command(OUTPUT ${changelog}
  COMMAND ${GZIP} -9nc ${CMAKE_SOURCE_DIR}/packaging/changelog > ${changelog}
  DEPENDS packaging/changelog VERBATIM)
add_custom_target(changelog ALL DEPENDS ${changelog})
install(FILES ${changelog} DESTINATION share/doc/quorvane COMPONENT package EXCLUDE_FROM_ALL)
install(FILES ${changelog} DESTINATION share/doc/quorvane-dialogs COMPONENT dialogs_doc EXCLUDE_FROM_ALL)

set(CPACK_PACKAGE_NAME quorvane)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT "Quorvane developers <developers@quorvane.example>")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)

set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_GROUPING ONE_PER_GROUP)
set(CPACK_COMPONENTS_ALL tool package dialogs dialogs_doc)
set(CPACK_COMPONENT_TOOL_GROUP quorvane)
set(CPACK_COMPONENT_PACKAGE_GROUP quorvane)
set(CPACK_COMPONENT_DIALOGS_GROUP dialogs)
set(CPACK_COMPONENT_DIALOGS_DOC_GROUP dialogs)

set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON) # Depends from the binaries' libraries
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS OFF)

set(CPACK_DEBIAN_QUORVANE_PACKAGE_NAME quorvane)
set(CPACK_DEBIAN_QUORVANE_PACKAGE_RECOMMENDS quorvane-dialogs)
set(CPACK_DEBIAN_QUORVANE_PACKAGE_CONTROL_EXTRA ${CMAKE_SOURCE_DIR}/packaging/conffiles)
set(CPACK_DEBIAN_QUORVANE_DESCRIPTION
"installs a course's OpenAI API key on lab VMs
Run on a student's lab VM, quorvane asks the VM metadata service which
class the VM belongs to, looks the class up on the lab platform, takes the
course's OpenAI API key from the class's training and writes it into the
shell start-up files, the shell_gpt settings and key files. Unless run
with -s, it first asks the student in a desktop dialog (quorvane-dialogs).")

set(CPACK_DEBIAN_DIALOGS_PACKAGE_NAME quorvane-dialogs)
set(CPACK_DEBIAN_DIALOGS_PACKAGE_ENHANCES quorvane)
# CPack would add ldconfig calls for any shared object under /usr/lib; the
# module's directory is private, so its scripts do nothing.
configure_file(packaging/dialogs-maintscript ${CMAKE_BINARY_DIR}/dialogs/postinst COPYONLY)
configure_file(packaging/dialogs-maintscript ${CMAKE_BINARY_DIR}/dialogs/postrm COPYONLY)
set(CPACK_DEBIAN_DIALOGS_PACKAGE_CONTROL_EXTRA ${CMAKE_BINARY_DIR}/dialogs/postinst ${CMAKE_BINARY_DIR}/dialogs/postrm)
set(CPACK_DEBIAN_DIALOGS_DESCRIPTION
"desktop dialogs for quorvane
The GTK 3 module that quorvane loads to ask the student before installing
the course key and to confirm afterwards. Without it, quorvane runs only
silently (-s).")

include(CPack)
