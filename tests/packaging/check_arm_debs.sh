#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# The arm64 and armhf packages beside the amd64 one: the same files with the same manual pages,
# copyright and changelog, marked for their architecture, with programs built for it and
# Depends that dpkg-shlibdeps read from its libraries; the unpacked programs run under QEMU's
# user-mode emulator on that architecture's Debian runtime. ./dev makes the packages and runs
# this as a stage of ./dev test.
#   tests/packaging/check_arm_debs.sh AMD64-DEB ARM64-DEB ARMHF-DEB
set -euo pipefail
shopt -s inherit_errexit
amd64=$(realpath "$1")
declare -A debs=([arm64]=$(realpath "$2") [armhf]=$(realpath "$3"))
source "$(dirname "$0")/common.sh"

declare -A qemu_user=([arm64]=qemu-aarch64-static [armhf]=qemu-arm-static)
declare -A elf_machine=([arm64]="ELF 64-bit LSB pie executable, ARM aarch64,"
                        [armhf]="ELF 32-bit LSB pie executable, ARM, EABI5")
programs=(veltrik-update veltrik-doctor veltrik-fwu veltrik-sim veltrik-demo)

version=$(project_version)
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
dpkg-deb -x "$amd64" "$scratch/amd64"
for architecture in arm64 armhf; do
    deb=${debs[$architecture]}
    echo "$deb"
    dpkg-deb -f "$deb" Architecture Depends
    [ "$(dpkg-deb -f "$deb" Architecture)" = "$architecture" ] || { echo "not marked for $architecture" >&2; exit 1; }
    # Depends from dpkg-shlibdeps: the C and C++ runtime by their plain package names, as an
    # $architecture machine knows them (not the cross compiler's *-cross packages).
    output=$(dpkg-deb -f "$deb" Depends)
    if [[ $output != *"libc6 (>= "* || $output != *"libstdc++6 (>= "* || $output == *":$architecture"* ||
            $output == *-cross* ]]; then
        echo "Depends is not the $architecture runtime's: $output" >&2
        exit 1
    fi
    # The same entries, modes and owners as the amd64 package, and the same bytes in every
    # file but the programs.
    diff <(dpkg-deb -c "$amd64" | awk '{print $1, $2, $6}') <(dpkg-deb -c "$deb" | awk '{print $1, $2, $6}') ||
        { echo "$deb holds other files than $(basename "$amd64")" >&2; exit 1; }
    dpkg-deb -x "$deb" "$scratch/$architecture"
    diff -r -x bin "$scratch/amd64/usr" "$scratch/$architecture/usr" ||
        { echo "the manual pages, copyright, changelog or README differ from the amd64 package's" >&2; exit 1; }
    echo "the same files as $(basename "$amd64"), and the same bytes but for the programs"
    for program in "${programs[@]}"; do
        output=$(file -b "$scratch/$architecture/usr/bin/$program")
        [[ $output == "${elf_machine[$architecture]}"* ]] || { echo "$program: $output" >&2; exit 1; }
    done
    echo "every program: ${elf_machine[$architecture]}"

    # Run under the emulator: the tools name their version, and the updater in a
    # pseudo-terminal, in a directory without an update file, takes the file-missing ending.
    for program in veltrik-doctor veltrik-fwu veltrik-sim veltrik-demo; do
        output=$("${qemu_user[$architecture]}" "$scratch/$architecture/usr/bin/$program" --version)
        echo "$program --version under ${qemu_user[$architecture]}: $output"
        [ "$output" = "$program $version" ] || { echo "expected '$program $version'" >&2; exit 1; }
    done
    mkdir "$scratch/empty-$architecture"
    status=0
    (cd "$scratch/empty-$architecture" &&
        script -qec "${qemu_user[$architecture]} $scratch/$architecture/usr/bin/veltrik-update" /dev/null \
            </dev/null >"$scratch/out.txt") || status=$?
    output=$(tr -d '\r' <"$scratch/out.txt")
    expect_file_missing_ending "veltrik-update under ${qemu_user[$architecture]}" "$status" "$output"
done
