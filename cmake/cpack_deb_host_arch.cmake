# SPDX-License-Identifier: MIT
# Run by CPack between staging the files and packing them (CPACK_PRE_BUILD_SCRIPTS) in a cross
# build: dpkg-shlibdeps, which CPack runs to find the package's Depends, takes the architecture
# the programs are for from DEB_HOST_ARCH, and looks for their libraries among that
# architecture's (/lib/<multiarch>, /usr/lib/<multiarch>) instead of the machine's own.

set(ENV{DEB_HOST_ARCH} ${CPACK_VELTRIK_DEB_HOST_ARCH})
