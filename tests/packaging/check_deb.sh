#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# The Debian package as a user has it: installed with dpkg -i, its tools and manual pages used,
# the updater and the report run without an update file, and removed with dpkg -r, leaving nothing behind.
# Needs root (or sudo). ./dev makes the package and runs this as a stage of ./dev test.
#   tests/packaging/check_deb.sh DEB
set -euo pipefail
shopt -s inherit_errexit
deb=$(realpath "$1")
source "$(dirname "$0")/common.sh"

# A veltrik-update installed on this machine for real is not replaced and removed here.
if dpkg-query -W -f='${db:Status-Status}' veltrik-update 2>/dev/null | grep -qx installed; then
    skip_check "the Debian package check: veltrik-update is installed on this machine already"
fi
version=$(dpkg-deb -f "$deb" Version)
[ "$version" = "$(project_version)" ] || { echo "package version $version, project $(project_version)" >&2; exit 1; }
echo "$deb"
dpkg-deb -f "$deb"

# Container images often keep dpkg from installing manual pages (path-exclude in
# /etc/dpkg/dpkg.cfg.d/). The package's own pages are let in for this check, and the
# exclusion is reported.
dpkg_options=()
excludes=$(grep -rhs '^path-exclude.*/usr/share/man' /etc/dpkg/dpkg.cfg /etc/dpkg/dpkg.cfg.d/ || true)
if [ -n "$excludes" ]; then
    echo "note: this machine's dpkg excludes manual pages ($excludes); installing with --path-include for the package's pages"
    dpkg_options+=("--path-include=/usr/share/man/man1/veltrik-*")
fi
"${as_root[@]}" dpkg -i "${dpkg_options[@]}" "$deb"
dpkg-query -W -f='${Package} ${Version}: ${Status}\n' veltrik-update

# The tools name their version; the manual pages are found and shown by man.
for tool in veltrik-fwu veltrik-sim veltrik-demo veltrik-doctor; do
    output=$("/usr/bin/$tool" --version)
    echo "$tool --version: $output"
    [ "$output" = "$tool $version" ] || { echo "expected '$tool $version'" >&2; exit 1; }
done
for page in veltrik-update veltrik-doctor veltrik-fwu veltrik-sim veltrik-demo; do
    output=$(man -w "$page") || { echo "man -w $page finds no page" >&2; exit 1; }
    echo "man -w $page: $output"
    [ "$output" = "/usr/share/man/man1/$page.1.gz" ] || { echo "expected the installed page" >&2; exit 1; }
done
output=$(MANWIDTH=80 MANPAGER=cat man veltrik-update 2>&1)
grep -q "Update-file not found\." <<<"$output" && grep -q "dialout" <<<"$output" ||
    { echo "man veltrik-update does not show the page:" >&2; echo "$output" >&2; exit 1; }

# The installed updater in a pseudo-terminal, in a directory without an update file:
# the file-missing ending, then exit status 0.
scratch=$(mktemp -d)
status=0
(cd "$scratch" && script -qec /usr/bin/veltrik-update /dev/null </dev/null >"$scratch/out.txt") || status=$?
output=$(tr -d '\r' <"$scratch/out.txt")
expect_file_missing_ending veltrik-update "$status" "$output"
# The installed report there: its verdict is the same ending, and its exit status 1.
status=0
output=$(cd "$scratch" && /usr/bin/veltrik-doctor) || status=$?
rm -rf "$scratch"
expect_doctor_file_missing veltrik-doctor "$status" "$output"

"${as_root[@]}" dpkg -r veltrik-update
left=0
state=$(dpkg-query -W -f='${db:Status-Status}' veltrik-update 2>/dev/null || echo not-installed)
echo "after dpkg -r: $state"
[ "$state" = not-installed ] || { echo "dpkg still knows the package" >&2; left=1; }
while read -r path; do
    [ -e "/$path" ] || [ -L "/$path" ] || continue
    [ -d "/$path" ] && [ "$path" != ./usr/share/doc/veltrik-update/ ] && continue  # shared directories
    echo "left behind: /$path" >&2
    left=1
done < <(dpkg-deb -c "$deb" | awk '{print $6}')
[ "$left" -eq 0 ] && echo "nothing of the package is left"
exit "$left"
