#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# The Windows zip as an operator has it: its contents, the README and the licence with CRLF
# line ends, the program's version resource, and under wine the version resource as Explorer
# reads it and the updater and the report run without an update file. ./dev makes the zip and runs this as a
# stage of ./dev test.
#   tests/packaging/check_zip.sh ZIP VERSION-INFO-EXE
set -euo pipefail
shopt -s inherit_errexit
zip=$(realpath "$1")
version_info=$(realpath "$2")
source "$(dirname "$0")/common.sh"

version=$(project_version)
folder=veltrik-update-$version-win64
echo "$zip"
cmake -E tar tvf "$zip"
output=$(cmake -E tar tf "$zip" | sort | tr '\n' ' ')
[ "$output" = "$folder/LICENSE.txt $folder/README.txt $folder/veltrik-doctor.exe $folder/veltrik-update.exe " ] ||
    { echo "unexpected contents: $output" >&2; exit 1; }

scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
(cd "$scratch" && cmake -E tar xf "$zip")
readme=$scratch/$folder/README.txt
exe=$scratch/$folder/veltrik-update.exe
doctor=$scratch/$folder/veltrik-doctor.exe
if grep -qv $'\r$' "$readme" || ! grep -q "FTD2XX.DLL" "$readme" || ! grep -q "veltrik-doctor.exe" "$readme"; then
    echo "README.txt: not every line ends in CRLF, or FTD2XX.DLL or veltrik-doctor.exe is not mentioned" >&2
    exit 1
fi
echo "README.txt: $(wc -l <"$readme") lines, every one ending in CRLF"
licence=$scratch/$folder/LICENSE.txt
if grep -qv $'\r$' "$licence" || ! cmp -s <(tr -d '\r' <"$licence") LICENSE; then
    echo "LICENSE.txt: not LICENSE with CRLF line ends" >&2
    exit 1
fi
echo "LICENSE.txt: LICENSE with CRLF line ends"
x86_64-w64-mingw32-objdump -p "$exe" | grep -q "Entry: ID: 0x000010," ||
    { echo "no version resource (RT_VERSION) in veltrik-update.exe" >&2; exit 1; }
echo "veltrik-update.exe has a version resource (objdump -p)"

have_wine || skip_check_unless_ci "running the zip's program: wine64 is not installed"
# The wine prefix of the Windows tests; the first use creates it.
export WINEDEBUG=-all WINEPREFIX=$PWD/build/mingw/wine-prefix
mkdir -p "$(dirname "$WINEPREFIX")"  # wine makes the prefix, but not the folder it lies in
[ -d "$WINEPREFIX/drive_c" ] || run_wine wineboot --init >/dev/null 2>&1
echo "under wine, the version resource as Explorer reads it:"
run_wine "$version_info" "$exe" "$version"
mkdir "$scratch/empty"
status=0
(cd "$scratch/empty" && run_wine "$exe" </dev/null >"$scratch/out.txt" 2>/dev/null) || status=$?
output=$(tr -d '\r' <"$scratch/out.txt")
expect_file_missing_ending "under wine, veltrik-update.exe" "$status" "$output"
status=0
(cd "$scratch/empty" && run_wine "$doctor" </dev/null >"$scratch/out.txt" 2>/dev/null) || status=$?
output=$(tr -d '\r' <"$scratch/out.txt")
expect_doctor_file_missing "under wine, veltrik-doctor.exe" "$status" "$output"
