# SPDX-License-Identifier: MIT
# Cross-builds the Linux programs for 64-bit ARM (Debian's arm64) from an x86-64 Debian machine:
#   cmake -S . -B build/arm64 -G Ninja -DCMAKE_TOOLCHAIN_FILE=cmake/aarch64-linux-gnu.cmake
# Needs Debian's g++-aarch64-linux-gnu; the tests of the cross build run under qemu-aarch64
# (qemu-user-static).

set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(veltrik_cross_triple aarch64-linux-gnu)
set(veltrik_cross_qemu aarch64)
include(${CMAKE_CURRENT_LIST_DIR}/debian-cross-linux.cmake)
