# SPDX-License-Identifier: Apache-2.0
# Qt5 (Core only) for -m32 builds. The amd64 development headers serve: they
# take pointer size and processor from the compiler's own macros. The
# library is the i386 runtime from Debian's libqt5core5a:i386.
set(Qt5_FOUND FALSE)
if(NOT TARGET Qt5::Core)
  find_library(TARVIK_I386_QT5CORE NAMES libQt5Core.so.5
               PATHS /usr/lib/i386-linux-gnu NO_DEFAULT_PATH)
  find_path(TARVIK_I386_QT5_INCLUDE QtCore/qglobal.h
            PATHS /usr/include/i386-linux-gnu/qt5 /usr/include/x86_64-linux-gnu/qt5 NO_DEFAULT_PATH)
  if(NOT TARVIK_I386_QT5CORE OR NOT TARVIK_I386_QT5_INCLUDE)
    set(Qt5_NOT_FOUND_MESSAGE
        "needs /usr/lib/i386-linux-gnu/libQt5Core.so.5 (libqt5core5a:i386) and the Qt5 headers (qtbase5-dev); "
        "scripts/install-deps.sh base i386 installs both")
    return()
  endif()
  add_library(Qt5::Core SHARED IMPORTED)
  set_target_properties(Qt5::Core PROPERTIES
    IMPORTED_LOCATION "${TARVIK_I386_QT5CORE}"
    IMPORTED_SONAME libQt5Core.so.5
    INTERFACE_INCLUDE_DIRECTORIES "${TARVIK_I386_QT5_INCLUDE};${TARVIK_I386_QT5_INCLUDE}/QtCore"
    INTERFACE_COMPILE_DEFINITIONS "QT_CORE_LIB;$<$<NOT:$<CONFIG:Debug>>:QT_NO_DEBUG>"
    # Qt is built with reduced relocations: its users must be -fPIC, not -fPIE.
    INTERFACE_COMPILE_OPTIONS -fPIC)
endif()
set(Qt5Core_FOUND TRUE)
set(Qt5_FOUND TRUE)
