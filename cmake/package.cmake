# SPDX-License-Identifier: Apache-2.0
# Debian packages, one per install component (make package, or
# cmake --build BUILD --target package):
#
#   libtarvik1          runtime  the shared library
#   libtarvik-runtime1  rtlib    the host runtime library (libtarvik-runtime.so.1)
#   libtarvik-dev       devel    headers (the driver's and the runtime's), CMake
#                                package, pkg-config files
#   tarvik-tools   tools    tarvik-host, tarvik-sim, the Wireshark dissector
#   python3-tarvik python   the Python package (import tarvik), when pybind11 is there
#
# Library dependencies come from dpkg-shlibdeps, so they follow what each
# binary really links (Qt 5 Core, and libmosquitto when the host has its
# bridge). tarvik-host loads the driver with dlopen, which shlibdeps cannot
# see, so that one is declared by hand.
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME tarvik)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR "Tarvik project")
# A placeholder until the project owner names the address packages go out
# with.
set(TARVIK_PACKAGE_CONTACT "Tarvik maintainers <maintainers@example.org>"
  CACHE STRING "Maintainer field of the Debian packages")
set(CPACK_PACKAGE_CONTACT "${TARVIK_PACKAGE_CONTACT}")
set(CPACK_RESOURCE_FILE_LICENSE ${PROJECT_SOURCE_DIR}/LICENSE)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)

# Each package's description: its summary line, then the long text. (CPack
# would put a project-wide summary before each, so none is set.)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_ALL runtime devel)
if(TARGET tarvik_runtime)
  list(APPEND CPACK_COMPONENTS_ALL rtlib)
endif()
if(TARGET tarvik-host OR TARGET tarvik-sim)
  list(APPEND CPACK_COMPONENTS_ALL tools)
endif()
if(TARGET tarvik_python)
  list(APPEND CPACK_COMPONENTS_ALL python)
endif()

set(CPACK_DEBIAN_PACKAGE_RELEASE 1)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS ON)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS_POLICY ">=")
set(_tarvik_exact "${PROJECT_VERSION}-${CPACK_DEBIAN_PACKAGE_RELEASE}")

set(CPACK_DEBIAN_RUNTIME_PACKAGE_NAME libtarvik1)
set(CPACK_DEBIAN_RUNTIME_PACKAGE_SECTION libs)
set(CPACK_COMPONENT_RUNTIME_DESCRIPTION "communication driver for Ethernet machine controllers
The shared library an operator-panel runtime loads to talk to a family of
industrial machine controllers over Ethernet (two frame formats, TCP or
UDP carried by the host). It keeps the read and write lists, builds the
request frames, checks every reply and keeps a local copy of the
controller's registers.")

# The runtime library has its own SONAME and so its own package (a host on
# the runtime needs it and the driver, not the tools). It loads the driver
# with dlopen, which shlibdeps cannot see: declared by hand, of the same
# release, as the runtime and the driver's records are built together.
set(CPACK_DEBIAN_RTLIB_PACKAGE_NAME libtarvik-runtime1)
set(CPACK_DEBIAN_RTLIB_PACKAGE_SECTION libs)
set(CPACK_DEBIAN_RTLIB_PACKAGE_DEPENDS "libtarvik1 (= ${_tarvik_exact})")
set(CPACK_COMPONENT_RTLIB_DESCRIPTION "host runtime library for the Tarvik controller driver
libtarvik-runtime.so.1: loads the driver, opens a controller from a JSON
configuration, runs its communication thread (pacing, reconnect back-off,
protection against late replies), and gives each variable's value in its
data format with quality and time, tracked writes and one-shot reads, in
a C++17 interface of standard types.")

set(CPACK_DEBIAN_DEVEL_PACKAGE_NAME libtarvik-dev)
set(CPACK_DEBIAN_DEVEL_PACKAGE_SECTION libdevel)
# The header uses Qt Core's types, and the CMake package and tarvik.pc ask
# for Qt5Core, so hosts build against Qt's development files.
set(CPACK_DEBIAN_DEVEL_PACKAGE_DEPENDS "libtarvik1 (= ${_tarvik_exact}), qtbase5-dev")
if(TARGET tarvik_runtime)
  string(APPEND CPACK_DEBIAN_DEVEL_PACKAGE_DEPENDS ", libtarvik-runtime1 (= ${_tarvik_exact})")
endif()
set(CPACK_DEBIAN_DEVEL_PACKAGE_SUGGESTS "pkg-config")
set(CPACK_COMPONENT_DEVEL_DESCRIPTION "communication driver for Ethernet machine controllers (development files)
The public headers tarvik/tarvik.h and tarvik/runtime/runtime.h, a CMake
package (find_package(Tarvik), targets Tarvik::tarvik and Tarvik::runtime)
and pkg-config files (tarvik, tarvik-runtime) for building a host against
libtarvik1 or libtarvik-runtime1.")

set(CPACK_DEBIAN_TOOLS_PACKAGE_NAME tarvik-tools)
set(CPACK_DEBIAN_TOOLS_PACKAGE_SECTION net)
set(CPACK_DEBIAN_TOOLS_PACKAGE_DEPENDS "libtarvik1 (= ${_tarvik_exact})")
set(CPACK_DEBIAN_TOOLS_PACKAGE_SUGGESTS "tshark | wireshark")
set(CPACK_COMPONENT_TOOLS_DESCRIPTION "host runtime and controller simulator for the Tarvik driver
tarvik-host shows, reads, writes and traces a controller's variables from
a JSON configuration; tarvik-sim simulates a controller of both frame
formats over TCP and UDP, with switches that inject faults. A Wireshark
dissector for both formats is installed where Wireshark loads Lua
plugins.")

# The extension is built for one Python minor version (its file name's ABI
# tag), Debian's python3 of this release. It links the runtime library of
# this build: shlibdeps finds it in the build folder (a setting of every
# package, CPack has no other) and, having no shlibs
# for it there, leaves that dependency to the list below (with the driver,
# which the runtime loads with dlopen). The simulator wrapper wants
# tarvik-sim.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS_PRIVATE_DIRS ${PROJECT_BINARY_DIR})
set(CPACK_DEBIAN_PYTHON_PACKAGE_NAME python3-tarvik)
set(CPACK_DEBIAN_PYTHON_PACKAGE_SECTION python)
if(TARGET tarvik_python)
  string(REGEX MATCH "^[0-9]+\\.[0-9]+" _tarvik_py "${TARVIK_PYTHON_VERSION}")
  string(REGEX REPLACE "^([0-9]+)\\.([0-9]+)$" "\\2" _tarvik_py_minor "${_tarvik_py}")
  math(EXPR _tarvik_py_next "${_tarvik_py_minor} + 1")
  set(CPACK_DEBIAN_PYTHON_PACKAGE_DEPENDS
    "libtarvik1 (= ${_tarvik_exact}), libtarvik-runtime1 (= ${_tarvik_exact}), python3 (>= ${_tarvik_py}), python3 (<< 3.${_tarvik_py_next})")
endif()
set(CPACK_DEBIAN_PYTHON_PACKAGE_RECOMMENDS "tarvik-tools (= ${_tarvik_exact})")
set(CPACK_DEBIAN_PYTHON_PACKAGE_SUGGESTS "python3-pytest")
set(CPACK_COMPONENT_PYTHON_DESCRIPTION "Python package for the Tarvik controller driver
import tarvik: read and write Ethernet machine controllers from scripts and
tests through the Tarvik runtime library (values by their data format with
quality and time, tracked write outcomes, changes as an iterator or
callbacks), a wrapper that starts the tarvik-sim controller simulator, and
a pytest plugin with a tarvik_sim fixture.")

# Each package's documentation folder: the copyright file (the licence by
# name, its text being in Debian's common licences), the changes of this
# project (CHANGELOG.md) and the one entry of the Debian changelog.
string(TIMESTAMP _tarvik_date "%a, %d %b %Y %H:%M:%S +0000" UTC)
file(WRITE ${PROJECT_BINARY_DIR}/debian/changelog.Debian
"tarvik (${_tarvik_exact}) unstable; urgency=medium

  * Release ${PROJECT_VERSION}; its changes are in changelog.gz.

 -- ${CPACK_PACKAGE_CONTACT}  ${_tarvik_date}
")
foreach(f changelog.Debian CHANGELOG.md)
  set(src ${PROJECT_BINARY_DIR}/debian/${f})
  if(f STREQUAL CHANGELOG.md)
    set(src ${PROJECT_SOURCE_DIR}/${f})
  endif()
  string(REPLACE "CHANGELOG.md" "changelog" gz ${f})
  execute_process(COMMAND gzip -9nc ${src} OUTPUT_FILE ${PROJECT_BINARY_DIR}/debian/${gz}.gz RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "gzip could not compress ${src}")
  endif()
endforeach()
set(_tarvik_doc_pairs runtime:libtarvik1 devel:libtarvik-dev tools:tarvik-tools)
if(TARGET tarvik_runtime)
  list(APPEND _tarvik_doc_pairs rtlib:libtarvik-runtime1)
endif()
if(TARGET tarvik_python)
  list(APPEND _tarvik_doc_pairs python:python3-tarvik)
endif()
foreach(pair ${_tarvik_doc_pairs})
  string(REPLACE ":" ";" pair ${pair})
  list(GET pair 0 component)
  list(GET pair 1 package)
  install(FILES ${CMAKE_CURRENT_LIST_DIR}/debian/copyright ${PROJECT_BINARY_DIR}/debian/changelog.gz
    ${PROJECT_BINARY_DIR}/debian/changelog.Debian.gz
    DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/${package} COMPONENT ${component})
endforeach()
# ldconfig runs through the trigger after the library is unpacked.
set(CPACK_DEBIAN_RUNTIME_PACKAGE_CONTROL_EXTRA ${CMAKE_CURRENT_LIST_DIR}/debian/triggers)
set(CPACK_DEBIAN_RTLIB_PACKAGE_CONTROL_EXTRA ${CMAKE_CURRENT_LIST_DIR}/debian/triggers)
# The tools' service units run as the system user tarvik, made at configure.
set(CPACK_DEBIAN_TOOLS_PACKAGE_CONTROL_EXTRA ${CMAKE_CURRENT_LIST_DIR}/debian/tools/postinst)

include(CPack)
