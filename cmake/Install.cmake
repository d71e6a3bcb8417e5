# What `cmake --install` puts where, and the Debian package CPack makes of it.
include(GNUInstallDirs)

# The changelog is kept by hand; its latest entry must name the project's version.
file(STRINGS ${PROJECT_SOURCE_DIR}/packaging/changelog changelog_head LIMIT_COUNT 1)
if(NOT changelog_head MATCHES "^talvirune \\(${PROJECT_VERSION}\\) ")
  message(FATAL_ERROR "packaging/changelog must start with an entry for ${PROJECT_VERSION}")
endif()
add_custom_command(
  OUTPUT ${CMAKE_CURRENT_BINARY_DIR}/changelog.gz
  COMMAND gzip -9nc ${PROJECT_SOURCE_DIR}/packaging/changelog > ${CMAKE_CURRENT_BINARY_DIR}/changelog.gz
  DEPENDS ${PROJECT_SOURCE_DIR}/packaging/changelog)
add_custom_target(talvirune_changelog ALL DEPENDS ${CMAKE_CURRENT_BINARY_DIR}/changelog.gz)

install(TARGETS talvirune talvirune-mcp RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
# A private program of the server's: where the programs look for it.
install(TARGETS talvirune-jq-helper RUNTIME DESTINATION ${CMAKE_INSTALL_LIBEXECDIR}/talvirune)
install(FILES ${TALVIRUNE_GENERATED_DIR}/talvirune.1.gz ${TALVIRUNE_GENERATED_DIR}/talvirune-mcp.1.gz
        DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
install(FILES ${TALVIRUNE_GENERATED_DIR}/talvirune.bash
        DESTINATION ${CMAKE_INSTALL_DATADIR}/bash-completion/completions RENAME talvirune)
install(FILES ${TALVIRUNE_GENERATED_DIR}/_talvirune DESTINATION ${CMAKE_INSTALL_DATADIR}/zsh/vendor-completions)
install(FILES ${TALVIRUNE_GENERATED_DIR}/talvirune.fish
        DESTINATION ${CMAKE_INSTALL_DATADIR}/fish/vendor_completions.d)
install(FILES README.md packaging/copyright ${CMAKE_CURRENT_BINARY_DIR}/changelog.gz
        DESTINATION ${CMAKE_INSTALL_DOCDIR})
# Beside the README, where its link expects it; the manual page points here too.
install(FILES docs/agents.md DESTINATION ${CMAKE_INSTALL_DOCDIR}/docs)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME talvirune)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
# The maintainer is the one who signed the changelog's latest entry: one place for it.
file(STRINGS ${PROJECT_SOURCE_DIR}/packaging/changelog changelog_signature REGEX "^ -- " LIMIT_COUNT 1)
if(NOT changelog_signature MATCHES "^ -- ([^<]+ <[^>]+>)  ")
  message(FATAL_ERROR "packaging/changelog's latest entry must end with a maintainer's signature")
endif()
set(CPACK_PACKAGE_CONTACT "${CMAKE_MATCH_1}")
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION "command-line client of the TalViRune classified-ads service, for agents
talvirune reads and edits the listings (annonces) of TalViRune, a French
classified-ads site for health professionals, through its JSON web service:
searching, creating, updating, archiving and deleting listings, managing their
images, sending contact messages and, for administrators, reading messages,
contact-reveal records and user accounts.
Every command writes exactly one JSON text on standard output.
talvirune-mcp serves the same commands as tools to agent hosts, over the
Model Context Protocol on standard input and output.")
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
# talvirune_<version>_<arch>.deb
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
# Depends from the libraries the programs are linked with (libjq1 for the jq
# helper), as dpkg-shlibdeps finds them,
# with libcurl's floor raised to what the program needs (packaging/shlibs.local).
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_TALVIRUNE_SHLIBS_LOCAL ${PROJECT_SOURCE_DIR}/packaging/shlibs.local)
set(CPACK_PRE_BUILD_SCRIPTS ${PROJECT_SOURCE_DIR}/cmake/ShlibsLocal.cmake)
set(CPACK_STRIP_FILES ON)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
# Folders 0755 whatever the umask of the build.
set(CPACK_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS
    OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
set(CPACK_PACKAGE_DIRECTORY ${CMAKE_BINARY_DIR})
include(CPack)
