# SPDX-License-Identifier: MIT
# Cross-builds the Linux programs for 32-bit ARM with hardware floating point (Debian's armhf)
# from an x86-64 Debian machine:
#   cmake -S . -B build/armhf -G Ninja -DCMAKE_TOOLCHAIN_FILE=cmake/arm-linux-gnueabihf.cmake
# Needs Debian's g++-arm-linux-gnueabihf; the tests of the cross build run under qemu-arm
# (qemu-user-static).

set(CMAKE_SYSTEM_PROCESSOR armv7l)
set(veltrik_cross_triple arm-linux-gnueabihf)
set(veltrik_cross_qemu arm)
include(${CMAKE_CURRENT_LIST_DIR}/debian-cross-linux.cmake)
