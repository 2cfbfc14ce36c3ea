# Installation and the Debian package.
#
#   cmake --install <build> --prefix <dir>    the programs into <dir>/bin
#   cpack -G DEB                 (in <build>)  corvane_<version>_<arch>.deb
#
# The package installs below /opt/corvane, so that a generic program name such
# as `server` never lands in /usr/bin, and adds the bootstrap node's systemd
# unit.
include(GNUInstallDirs)

# The programs a user runs; scripts/build.sh builds the same list for the run
# command. A program whose sources are absent has no target and is skipped.
set(CORVANE_PROGRAMS server listener shard_listener dialer monitor)
foreach(program IN LISTS CORVANE_PROGRAMS)
  if(TARGET ${program})
    install(TARGETS ${program} RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT programs)
  endif()
endforeach()

# The unit starts /opt/corvane/bin/server, a path of the package alone, so it is
# left out of a plain `cmake --install` and goes into the package only (see
# CPACK_INSTALL_CMAKE_PROJECTS below).
install(FILES ${PROJECT_SOURCE_DIR}/packaging/corvane-server.service
  DESTINATION /lib/systemd/system COMPONENT systemd_units EXCLUDE_FROM_ALL)

# The project version is the package version; the programs report the one in
# version.cpp. A release changes both, and a mismatch stops the configure step.
set(version_source ${PROJECT_SOURCE_DIR}/src/cluster/common/version.cpp)
if(EXISTS ${version_source})
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${version_source})
  file(STRINGS ${version_source} version_line REGEX "return \"[0-9]+\\.[0-9]+\\.[0-9]+\"")
  if(version_line MATCHES "\"([0-9]+\\.[0-9]+\\.[0-9]+)\"" AND NOT CMAKE_MATCH_1 STREQUAL PROJECT_VERSION)
    message(FATAL_ERROR "The project version ${PROJECT_VERSION} (CMakeLists.txt) differs from "
      "the version ${CMAKE_MATCH_1} the programs report (src/cluster/common/version.cpp)")
  endif()
endif()

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME corvane)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR "corvane")
set(CPACK_PACKAGE_CONTACT "corvane maintainers")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Peer-to-peer cluster for LLM inference: bootstrap node")
set(CPACK_PACKAGE_DESCRIPTION "The libp2p bootstrap node that cluster nodes dial to join the network,
with a systemd unit (corvane-server.service) that runs it with a persistent
identity. Installs below /opt/corvane.")
# The unit's ExecStart names this prefix.
set(CPACK_PACKAGING_INSTALL_PREFIX /opt/corvane)
# Everything installed by default, and the unit on top.
set(CPACK_INSTALL_CMAKE_PROJECTS
  "${CMAKE_BINARY_DIR};${PROJECT_NAME};ALL;/"
  "${CMAKE_BINARY_DIR};${PROJECT_NAME};systemd_units;/")

# The build keeps its debug information; the package ships stripped programs.
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
# Dependencies come from the shared libraries the programs link; without
# dpkg-shlibdeps (package dpkg-dev) they are the Debian 12 packages of those
# libraries.
find_program(CORVANE_DPKG_SHLIBDEPS dpkg-shlibdeps)
if(CORVANE_DPKG_SHLIBDEPS)
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
else()
  set(CPACK_DEBIAN_PACKAGE_DEPENDS "libc6, libgcc-s1, libstdc++6, libprotobuf32, libgnutls30, libngtcp2-9, libngtcp2-crypto-gnutls2, libssl3, libuuid1, libcpp-httplib0.11")
endif()
# Maintainer scripts: reload systemd when the unit comes or goes, restart a
# running node on upgrade, stop it before removal.
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
  ${PROJECT_SOURCE_DIR}/packaging/debian/postinst
  ${PROJECT_SOURCE_DIR}/packaging/debian/prerm
  ${PROJECT_SOURCE_DIR}/packaging/debian/postrm)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)

include(CPack)
