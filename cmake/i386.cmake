# SPDX-License-Identifier: Apache-2.0
# Toolchain for the 32-bit x86 build, the layout hosts are written against
# (VarItem of fifteen 32-bit words, one stack slot per argument).
#
#   cmake -S tests/abi/i386 -B build-i386   (which picks this file itself)
#
# The host's amd64 g++ with -m32 (Debian's g++-multilib) builds everything;
# the i386 binaries run natively on the x86_64 machine.
set(CMAKE_C_FLAGS_INIT "-m32")
set(CMAKE_CXX_FLAGS_INIT "-m32")
set(CMAKE_EXE_LINKER_FLAGS_INIT "-m32")
set(CMAKE_SHARED_LINKER_FLAGS_INIT "-m32")
set(CMAKE_MODULE_LINKER_FLAGS_INIT "-m32")

# Look in the i386 multiarch directories before the amd64 ones.
set(CMAKE_LIBRARY_ARCHITECTURE i386-linux-gnu)

# Debian has no i386 Qt development package that installs beside the amd64
# one, so Qt5 Core comes from a small package file of our own: the amd64
# headers with the i386 runtime library.
set(Qt5_DIR "${CMAKE_CURRENT_LIST_DIR}/i386-qt5" CACHE PATH "Qt5 package for the -m32 build" FORCE)
