# What `cmake --install` puts where, and the Debian package (`cpack -G DEB` in the
# build directory).
#
# Components:
#   Unspecified  the program, bash and fish completion, README, configuration example and
#                the systemd user unit of `korvalen notify`
#   plain        the manual page as it is and zsh completion in site-functions, for
#                `cmake --install` only
#   deb          only in the package: the compressed manual page, zsh completion where
#                Debian's zsh looks, the systemd unit, the daemon directory, copyright
#                and changelog
# `cmake --install` installs the first two; the package is made of the first and last.
include(GNUInstallDirs)

install(TARGETS korvalen RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(FILES ${PROJECT_SOURCE_DIR}/README.md DESTINATION ${CMAKE_INSTALL_DOCDIR})
# The file `korvalen config init` writes; the cli tests keep it equal to the program's.
install(FILES ${PROJECT_SOURCE_DIR}/tests/data/default_config.json
  DESTINATION ${CMAKE_INSTALL_DOCDIR} RENAME config.json.example)

# The user unit of `korvalen notify` (lib/systemd/user/korvalen-notify.service), running
# the program under the prefix it is installed to: written at install time, when that
# prefix (the package's /usr, or `cmake --install --prefix`) is known.
if(NOT APPLE AND NOT CMAKE_CROSSCOMPILING)
  set(KORVALEN_NOTIFY_UNIT_IN ${PROJECT_SOURCE_DIR}/cmake/packaging/korvalen-notify.service.in)
  install(CODE "
    set(_unit \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/lib/systemd/user/korvalen-notify.service\")
    file(READ \"${KORVALEN_NOTIFY_UNIT_IN}\" _text)
    string(REPLACE \"@PROGRAM@\" \"\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_BINDIR}/korvalen\" _text \"\${_text}\")
    message(STATUS \"Installing: \${_unit}\")
    file(WRITE \"\${_unit}\" \"\${_text}\")
    file(CHMOD \"\${_unit}\" PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
  ")
endif()

# The manual page, completions and packaged unit come from the program itself, which a
# cross build cannot run.
if(CMAKE_CROSSCOMPILING)
  return()
endif()

set(KORVALEN_GEN_DIR ${PROJECT_BINARY_DIR}/generated/install)
set(KORVALEN_GENERATED
  ${KORVALEN_GEN_DIR}/korvalen.1
  ${KORVALEN_GEN_DIR}/korvalen.bash
  ${KORVALEN_GEN_DIR}/_korvalen
  ${KORVALEN_GEN_DIR}/korvalen.fish
  ${KORVALEN_GEN_DIR}/korvalen.service)
# Honours SOURCE_DATE_EPOCH, so a rebuild of the same sources gives the same page.
string(TIMESTAMP KORVALEN_MAN_DATE "%Y-%m-%d" UTC)
# Where the package puts the program; the unit it ships runs that.
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(KORVALEN_PACKAGED_PROGRAM ${CPACK_PACKAGING_INSTALL_PREFIX}/${CMAKE_INSTALL_BINDIR}/korvalen)

add_custom_command(
  OUTPUT ${KORVALEN_GENERATED}
  COMMAND ${CMAKE_COMMAND} -E make_directory ${KORVALEN_GEN_DIR}
  COMMAND ${CMAKE_COMMAND} -DPROGRAM=$<TARGET_FILE:korvalen> -DOUT=${KORVALEN_GEN_DIR}
    -DDATE=${KORVALEN_MAN_DATE} -DUNIT_PROGRAM=${KORVALEN_PACKAGED_PROGRAM}
    -P ${PROJECT_SOURCE_DIR}/cmake/generate_docs.cmake
  DEPENDS korvalen ${PROJECT_SOURCE_DIR}/cmake/generate_docs.cmake
  COMMENT "Writing the manual page, completions and unit from the program"
  VERBATIM)
add_custom_target(korvalen_docs ALL DEPENDS ${KORVALEN_GENERATED})

install(FILES ${KORVALEN_GEN_DIR}/korvalen.bash
  DESTINATION ${CMAKE_INSTALL_DATADIR}/bash-completion/completions RENAME korvalen)
install(FILES ${KORVALEN_GEN_DIR}/korvalen.fish
  DESTINATION ${CMAKE_INSTALL_DATADIR}/fish/vendor_completions.d)
install(FILES ${KORVALEN_GEN_DIR}/korvalen.1
  DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 COMPONENT plain)
install(FILES ${KORVALEN_GEN_DIR}/_korvalen
  DESTINATION ${CMAKE_INSTALL_DATADIR}/zsh/site-functions COMPONENT plain)

# The package: on Debian, with gzip for what its policy wants compressed.
find_program(KORVALEN_GZIP gzip)
if(APPLE OR NOT KORVALEN_GZIP)
  return()
endif()

set(KORVALEN_PKG_DIR ${PROJECT_SOURCE_DIR}/cmake/packaging)
set(KORVALEN_MAINTAINER "Korvalen maintainers <maintainers@users.noreply.c-seed-d08ef855.example>"
  CACHE STRING "The package's Maintainer field and changelog signature")
string(TIMESTAMP KORVALEN_CHANGELOG_DATE "%a, %d %b %Y %H:%M:%S +0000" UTC)
configure_file(${KORVALEN_PKG_DIR}/changelog.in ${KORVALEN_GEN_DIR}/changelog @ONLY)
add_custom_command(
  OUTPUT ${KORVALEN_GEN_DIR}/korvalen.1.gz ${KORVALEN_GEN_DIR}/changelog.gz
  COMMAND ${KORVALEN_GZIP} -9nkf ${KORVALEN_GEN_DIR}/korvalen.1 ${KORVALEN_GEN_DIR}/changelog
  DEPENDS ${KORVALEN_GEN_DIR}/korvalen.1 ${KORVALEN_GEN_DIR}/changelog
  VERBATIM)
add_custom_target(korvalen_package_docs ALL
  DEPENDS ${KORVALEN_GEN_DIR}/korvalen.1.gz ${KORVALEN_GEN_DIR}/changelog.gz)

install(FILES ${KORVALEN_GEN_DIR}/korvalen.1.gz
  DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 COMPONENT deb EXCLUDE_FROM_ALL)
install(FILES ${KORVALEN_GEN_DIR}/_korvalen
  DESTINATION ${CMAKE_INSTALL_DATADIR}/zsh/vendor-completions COMPONENT deb EXCLUDE_FROM_ALL)
install(FILES ${KORVALEN_PKG_DIR}/copyright ${KORVALEN_GEN_DIR}/changelog.gz
  DESTINATION ${CMAKE_INSTALL_DOCDIR} COMPONENT deb EXCLUDE_FROM_ALL)
# Debian bookworm keeps packaged units in /lib; the unit's output goes to the daemon
# directory, which systemd opens before the program could create it.
install(FILES ${KORVALEN_GEN_DIR}/korvalen.service
  DESTINATION /lib/systemd/system COMPONENT deb EXCLUDE_FROM_ALL)
install(DIRECTORY DESTINATION /var/lib/korvalen COMPONENT deb EXCLUDE_FROM_ALL)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME korvalen)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT "${KORVALEN_MAINTAINER}")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "tamper guard daemon for laptops")
set(CPACK_PACKAGE_DESCRIPTION
  "Korvalen reads the built-in accelerometer and analyses vibration, watches the\n"
  "charger, the lid, USB devices and failed logins, correlates these signals into\n"
  "incidents, sounds an alarm, keeps a JSON-lines event log and serves a control\n"
  "socket. The package ships a systemd unit that it does not enable.")
string(JOIN "" CPACK_PACKAGE_DESCRIPTION ${CPACK_PACKAGE_DESCRIPTION})
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION admin)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# `korvalen notify` opens libcurl and libcrypto when it sends (src/notify/net_libs.h), so
# the libraries the program links, which the line above finds, do not include them.
# Both flavours of libcurl it can open; libcrypto.so.3 comes with libssl3 (libssl3t64
# from trixie on).
if(KORVALEN_NOTIFY_NET)
  set(CPACK_DEBIAN_PACKAGE_DEPENDS "libcurl4 | libcurl3-gnutls, libssl3 | libssl3t64")
endif()
set(CPACK_STRIP_FILES ON)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_GROUPING ALL_COMPONENTS_IN_ONE)
set(CPACK_COMPONENTS_ALL Unspecified deb)
include(CPack)
