# SPDX-License-Identifier: MIT
# What `cmake --install` puts under the prefix, and the packages CPack makes of it: a Debian
# package on Linux (`cpack -G DEB` in a build of the release preset), a zip for Windows
# operators (`cpack -G ZIP` in a build of the release-windows preset). `./dev package` makes
# both.

set(CMAKE_INSTALL_DOCDIR share/doc/veltrik-update CACHE PATH "Documentation (DATAROOTDIR/doc/veltrik-update)")
include(GNUInstallDirs)

set(CPACK_PACKAGE_NAME veltrik-update)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "firmware updater for Veltrik devices on a USB serial line")
set(CPACK_STRIP_FILES ON)

# The same commit gives the same package bytes: every file in both packages carries one
# moment, the last commit's time (cmake/source_date_epoch.cmake), which a script CPack runs
# before packing hands to it. The compilers' path maps are in the release presets.
include(${PROJECT_SOURCE_DIR}/cmake/source_date_epoch.cmake)
veltrik_source_date_epoch(CPACK_VELTRIK_SOURCE_DATE_EPOCH)
set(CPACK_PRE_BUILD_SCRIPTS ${PROJECT_SOURCE_DIR}/cmake/cpack_source_date_epoch.cmake)

if(WIN32)
    # The zip: the program and the line report, a plain-text README for the operator (the
    # report's manual page too) and the licence, side by side in one folder. The executables
    # need nothing else beside them but the bridge driver's FTD2XX.DLL, which the driver's
    # installer puts into the Windows system directory.
    install(TARGETS veltrik-update veltrik-doctor RUNTIME DESTINATION .)
    # CPack's strip would write the time of packing into the program's PE header, so the
    # Release programs are linked stripped instead (and without a time: the toolchain file).
    set(CPACK_STRIP_FILES OFF)
    target_link_options(veltrik-update PRIVATE $<$<CONFIG:Release,MinSizeRel>:-s>)
    target_link_options(veltrik-doctor PRIVATE $<$<CONFIG:Release,MinSizeRel>:-s>)
    configure_file(${PROJECT_SOURCE_DIR}/packaging/windows/README.txt ${PROJECT_BINARY_DIR}/README.txt
                   @ONLY NEWLINE_STYLE CRLF)
    install(FILES ${PROJECT_BINARY_DIR}/README.txt DESTINATION .)
    configure_file(${PROJECT_SOURCE_DIR}/LICENSE ${PROJECT_BINARY_DIR}/LICENSE.txt @ONLY NEWLINE_STYLE CRLF)
    install(FILES ${PROJECT_BINARY_DIR}/LICENSE.txt DESTINATION .)

    # Reads the executable's version resource back, under wine in the Windows tests
    # (tests/windows) and when the zip is checked (./dev package-check). Not installed.
    add_executable(veltrik-version-info ${PROJECT_SOURCE_DIR}/packaging/windows/version_info.cpp)
    target_link_libraries(veltrik-version-info PRIVATE version veltrik_warnings)

    set(CPACK_GENERATOR ZIP)
    set(CPACK_PACKAGE_FILE_NAME veltrik-update-${PROJECT_VERSION}-win64)
else()
    # The updater, the line report, the update-file tool, the simulated device and the demo
    # entry point that runs the updater's dialogue against it; a manual page for each; the
    # README.
    set(veltrik_programs veltrik-update veltrik-doctor veltrik-fwu veltrik-sim veltrik-demo)
    install(TARGETS ${veltrik_programs} RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
    # A stripped program loses the compiler's version note (.comment) too, as Debian's own
    # packages do; the C runtime's start files would otherwise bring it back in.
    if(CMAKE_OBJCOPY)
        foreach(program IN LISTS veltrik_programs)
            install(CODE "
                if(CMAKE_INSTALL_DO_STRIP)
                    execute_process(COMMAND \"${CMAKE_OBJCOPY}\" --remove-section=.comment
                        \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_BINDIR}/${program}\"
                        COMMAND_ERROR_IS_FATAL ANY)
                endif()")
        endforeach()
    endif()

    # Manual pages are installed compressed, as Debian's policy wants them (gzip -n: no name
    # or time stamp in the file, so the same page gives the same bytes).
    find_program(VELTRIK_GZIP gzip)
    set(man_pages)
    foreach(program IN LISTS veltrik_programs)
        set(page ${PROJECT_BINARY_DIR}/man/${program}.1)
        configure_file(${PROJECT_SOURCE_DIR}/packaging/man/${program}.1.in ${page} @ONLY)
        if(VELTRIK_GZIP)
            set(compressed ${PROJECT_BINARY_DIR}/man/${program}.1.gz)
            add_custom_command(OUTPUT ${compressed}
                COMMAND ${VELTRIK_GZIP} -9 -n -c ${page} > ${compressed}
                DEPENDS ${page}
                COMMENT "Compressing the manual page ${program}(1)")
            list(APPEND man_pages ${compressed})
        else()
            list(APPEND man_pages ${page})
        endif()
    endforeach()
    add_custom_target(veltrik_man_pages ALL DEPENDS ${man_pages})
    install(FILES ${man_pages} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
    install(FILES ${PROJECT_SOURCE_DIR}/README.md DESTINATION ${CMAKE_INSTALL_DOCDIR})

    # The licence in Debian's machine-readable copyright format, its text taken from LICENSE.
    file(STRINGS ${PROJECT_SOURCE_DIR}/LICENSE copyright_line REGEX "^Copyright \\(c\\) ")
    string(REGEX REPLACE "^Copyright \\(c\\) " "" VELTRIK_COPYRIGHT "${copyright_line}")
    file(READ ${PROJECT_SOURCE_DIR}/LICENSE licence)
    string(REGEX REPLACE "^.*\n(Permission )" "\\1" licence "${licence}")
    string(STRIP "${licence}" licence)
    string(REGEX REPLACE "\n\n" "\n.\n" licence "${licence}")
    string(REPLACE "\n" "\n " VELTRIK_LICENSE_TEXT " ${licence}")
    configure_file(${PROJECT_SOURCE_DIR}/packaging/debian/copyright.in ${PROJECT_BINARY_DIR}/copyright @ONLY)
    install(FILES ${PROJECT_BINARY_DIR}/copyright DESTINATION ${CMAKE_INSTALL_DOCDIR})

    # The Debian package, veltrik-update_<version>_<architecture>.deb: amd64 from the native
    # build, arm64 and armhf from the cross builds.
    set(VELTRIK_PACKAGE_MAINTAINER "Seed 5a57d8a5 maintainers <maintainers@users.noreply.c-seed-5a57d8a5.example>"
        CACHE STRING "The Debian package's Maintainer field: name <e-mail>")
    set(CPACK_GENERATOR DEB)
    set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
    set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
    set(CPACK_DEBIAN_PACKAGE_MAINTAINER ${VELTRIK_PACKAGE_MAINTAINER})

    # The changelog, made from CHANGELOG.md in Debian's format (cmake/debian_changelog.cmake),
    # its entries signed by the maintainer, and compressed as the policy wants it.
    set(changelog ${PROJECT_BINARY_DIR}/changelog)
    set(changelog_commands COMMAND ${CMAKE_COMMAND} -DCHANGELOG=${PROJECT_SOURCE_DIR}/CHANGELOG.md
        -DOUTPUT=${changelog} -DPACKAGE=${CPACK_PACKAGE_NAME} -DMAINTAINER=${VELTRIK_PACKAGE_MAINTAINER}
        -P ${PROJECT_SOURCE_DIR}/cmake/debian_changelog.cmake)
    if(VELTRIK_GZIP)
        list(APPEND changelog_commands COMMAND ${VELTRIK_GZIP} -9 -n -f ${changelog})
        set(changelog ${changelog}.gz)
    endif()
    add_custom_command(OUTPUT ${changelog} ${changelog_commands}
        DEPENDS ${PROJECT_SOURCE_DIR}/CHANGELOG.md ${PROJECT_SOURCE_DIR}/cmake/debian_changelog.cmake
                ${PROJECT_SOURCE_DIR}/cmake/source_date_epoch.cmake
        COMMENT "Writing the Debian changelog from CHANGELOG.md" VERBATIM)
    add_custom_target(veltrik_changelog ALL DEPENDS ${changelog})
    install(FILES ${changelog} DESTINATION ${CMAKE_INSTALL_DOCDIR})

    set(CPACK_DEBIAN_PACKAGE_SECTION utils)
    set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
    set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)  # Depends: from dpkg-shlibdeps
    if(CMAKE_CROSSCOMPILING)
        # A cross build's package is for the processor it was built for, by dpkg's name for the
        # compiler's target. dpkg-shlibdeps reads the Depends from the libraries of the
        # programs' own architecture: Debian's libc6:arm64 and the like, installed beside the
        # machine's own through dpkg's multiarch (the cross compiler's copies belong to no
        # package an ARM machine has).
        execute_process(COMMAND ${CMAKE_CXX_COMPILER} -dumpmachine
                        OUTPUT_VARIABLE target OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
        execute_process(COMMAND dpkg-architecture --host-type ${target} --query DEB_HOST_ARCH
                        OUTPUT_VARIABLE architecture OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET
                        RESULT_VARIABLE status)
        if(status EQUAL 0 AND architecture MATCHES "^[a-z0-9-]+$")
            set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE ${architecture})
        else()
            # Only the .deb needs it; the programs build all the same.
            message(STATUS "No Debian architecture for the compiler's target '${target}' (dpkg-architecture): "
                           "cpack -G DEB cannot make this build's package")
            set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE unknown-${target})
        endif()
    endif()
    set(CPACK_PACKAGE_DESCRIPTION
"veltrik-update replaces the main firmware of a Veltrik device with the
image in the update file Veltrik.fwu, over the USB-to-serial bridge the
device is attached by (/dev/ttyUSB<n>). It wakes the device's bootloader,
shows the bootloader, new and installed firmware versions, asks Y or N,
then erases the device and sends the new image in 512-byte blocks, each
echoed back by the device and checked, while a progress line counts up.
Exit status 1 means the device was updated.

Also included: veltrik-doctor, which says why the updater would or would
not reach the device; veltrik-fwu, which makes and inspects update files;
veltrik-sim, a simulated device bootloader on a pseudo-terminal; and
veltrik-demo, the updater's dialogue against such a line, for trying an
update without a device.")
endif()

include(CPack)
