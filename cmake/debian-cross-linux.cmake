# SPDX-License-Identifier: MIT
# Shared part of the Linux cross builds for other processors, included by the toolchain file of
# each (cmake/aarch64-linux-gnu.cmake, cmake/arm-linux-gnueabihf.cmake) after it has set
# veltrik_cross_triple (the GNU triplet of Debian's cross compiler, g++-<triplet>) and
# veltrik_cross_qemu (the processor name of QEMU's user-mode emulator, qemu-<name>).
# The cross compiler's own target libraries lie in /usr/<triplet> (Debian's *-cross packages).

set(CMAKE_SYSTEM_NAME Linux)

set(CMAKE_C_COMPILER ${veltrik_cross_triple}-gcc)
set(CMAKE_CXX_COMPILER ${veltrik_cross_triple}-g++)

set(CMAKE_FIND_ROOT_PATH /usr/${veltrik_cross_triple})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# Test programs built here run under QEMU's user-mode emulator, with the Debian runtime of
# their architecture installed beside the machine's own through dpkg's multiarch (libc6:arm64,
# libstdc++6:arm64 and the like, in /lib/<multiarch>), where an ARM machine has it too. The
# cross compiler's copies in /usr/<triplet> are for linking only: under the emulator, a
# process that they run crashes or hangs in its forked children.
find_program(VELTRIK_QEMU_USER NAMES qemu-${veltrik_cross_qemu}-static qemu-${veltrik_cross_qemu}
             NO_CMAKE_FIND_ROOT_PATH)
if(VELTRIK_QEMU_USER)
    set(CMAKE_CROSSCOMPILING_EMULATOR ${VELTRIK_QEMU_USER})
endif()
