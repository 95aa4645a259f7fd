# SPDX-License-Identifier: Apache-2.0
# Installation: the shared library with its SONAME links, the public header,
# a CMake package (Tarvik::tarvik) and a pkg-config file, plus the host
# runtime and the simulator when they are part of the build.
#
#   cmake --install build --prefix /opt/tarvik
#
# lays out lib/libtarvik.so*, lib/libtarvik-runtime.so*, include/tarvik/
# (with runtime/), lib/cmake/Tarvik/, lib/pkgconfig/tarvik.pc and
# tarvik-runtime.pc, bin/tarvik-host and bin/tarvik-sim, the
# dissector under lib/<multiarch>/wireshark/plugins/, and (cmake/package.cmake)
# the licence and changes under share/doc/<package>/. Each file belongs to
# one component, runtime, rtlib (the host runtime library), devel or
# tools: one Debian package each.

# Hosts look for the library in lib/ beside bin/ (tarvik-host does so when
# it dlopens the driver), so the multiarch subfolder is not used.
set(CMAKE_INSTALL_LIBDIR lib)
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

set(TARVIK_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/Tarvik)

set_target_properties(tarvik PROPERTIES EXPORT_NAME tarvik)

install(TARGETS tarvik
  EXPORT TarvikTargets
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT runtime NAMELINK_COMPONENT devel)

# Only the driver's own header: the simulator's header is no part of the
# host interface.
install(FILES ${PROJECT_SOURCE_DIR}/include/tarvik/tarvik.h ${PROJECT_BINARY_DIR}/generated/tarvik/version.h
  DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/tarvik COMPONENT devel)

# The host runtime library (Tarvik::runtime), when this build has it: its
# own package, its header and .pc with the driver's development files.
if(TARGET tarvik_runtime)
  set_target_properties(tarvik_runtime PROPERTIES EXPORT_NAME runtime)
  install(TARGETS tarvik_runtime
    EXPORT TarvikTargets
    LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT rtlib NAMELINK_COMPONENT devel)
  install(DIRECTORY ${PROJECT_SOURCE_DIR}/include/tarvik/runtime
    DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/tarvik COMPONENT devel)
  configure_file(${CMAKE_CURRENT_LIST_DIR}/tarvik-runtime.pc.in ${PROJECT_BINARY_DIR}/tarvik-runtime.pc @ONLY)
  install(FILES ${PROJECT_BINARY_DIR}/tarvik-runtime.pc
    DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig COMPONENT devel)
endif()

install(EXPORT TarvikTargets
  NAMESPACE Tarvik::
  FILE TarvikTargets.cmake
  DESTINATION ${TARVIK_CMAKE_DIR} COMPONENT devel)

configure_package_config_file(
  ${CMAKE_CURRENT_LIST_DIR}/TarvikConfig.cmake.in
  ${PROJECT_BINARY_DIR}/TarvikConfig.cmake
  INSTALL_DESTINATION ${TARVIK_CMAKE_DIR})
# The records cross the interface byte for byte, so only a library of the
# same major version is a drop-in.
write_basic_package_version_file(
  ${PROJECT_BINARY_DIR}/TarvikConfigVersion.cmake
  VERSION ${PROJECT_VERSION}
  COMPATIBILITY SameMajorVersion)
install(FILES
  ${PROJECT_BINARY_DIR}/TarvikConfig.cmake
  ${PROJECT_BINARY_DIR}/TarvikConfigVersion.cmake
  DESTINATION ${TARVIK_CMAKE_DIR} COMPONENT devel)

# The .pc file finds its prefix from its own place (${pcfiledir}), so a tree
# installed with --prefix, or moved afterwards, stays usable.
configure_file(${CMAKE_CURRENT_LIST_DIR}/tarvik.pc.in ${PROJECT_BINARY_DIR}/tarvik.pc @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/tarvik.pc
  DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig COMPONENT devel)

# The dissector goes with the tools, into the folder Wireshark loads Lua
# plugins from (<libdir>/<multiarch>/wireshark/plugins on Debian, the
# "Global Lua Plugins" of `tshark -G folders`).
if(TARVIK_TOOLS)
  if(CMAKE_LIBRARY_ARCHITECTURE)
    set(TARVIK_WIRESHARK_DIR lib/${CMAKE_LIBRARY_ARCHITECTURE}/wireshark/plugins)
  else()
    set(TARVIK_WIRESHARK_DIR lib/wireshark/plugins)
  endif()
  install(FILES ${PROJECT_SOURCE_DIR}/tools/wireshark/tarvik.lua DESTINATION ${TARVIK_WIRESHARK_DIR} COMPONENT tools)
endif()

# The tools, when this build has them. $ORIGIN/../lib lets them find
# libtarvik.so.1 (and any other shared library of ours) in the installed tree.
foreach(tool tarvik-host tarvik-sim tarvik-gateway)
  if(TARGET ${tool})
    set_target_properties(${tool} PROPERTIES INSTALL_RPATH "$ORIGIN/../${CMAKE_INSTALL_LIBDIR}")
    install(TARGETS ${tool} RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT tools)
  endif()
endforeach()
