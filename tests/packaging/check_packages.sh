#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Every package, as ./dev package leaves them, checked as a packager and a user would: lintian
# has nothing to say worse than information, SHA256SUMS holds, each carries the licence and the
# changelog, and a second build of the same tree in another directory, a little later, gives
# the same bytes. ./dev runs this as a stage of ./dev test.
#   tests/packaging/check_packages.sh PACKAGE-DIR
set -euo pipefail
shopt -s inherit_errexit
dir=$(realpath "$1")
source "$(dirname "$0")/common.sh"

version=$(project_version)
debs=()
for architecture in amd64 arm64 armhf; do
    debs+=("veltrik-update_${version}_$architecture.deb")
done
zip=veltrik-update-$version-win64.zip

for deb in "${debs[@]}"; do
    status=0
    output=$(lintian --info --display-info --fail-on error,warning "$dir/$deb" 2>&1) || status=$?
    output=$(grep -v "^running with root privileges" <<<"$output" || true)
    echo "lintian $deb: ${output:-nothing to report}"
    [ "$status" -eq 0 ] || { echo "lintian finds errors or warnings" >&2; exit 1; }
done

(cd "$dir" && sha256sum -c SHA256SUMS)

# The licence and the changelog: copyright in Debian's format naming MIT, the changelog
# compressed with its newest entry for this version; LICENSE.txt in the zip. A package's
# documentation is what an operator reads: the README, the changelog and the copyright.
for deb in "${debs[@]}"; do
    docs=$(dpkg-deb -c "$dir/$deb" | awk '{print $6}' | sed -n 's#^\./usr/share/doc/veltrik-update/\(.\)#\1#p' |
               sort | tr '\n' ' ')
    echo "$deb /usr/share/doc/veltrik-update/: $docs"
    [ "$docs" = "README.md changelog.gz copyright " ] ||
        { echo "expected README.md, changelog.gz and copyright" >&2; exit 1; }
    output=$(dpkg-deb --fsys-tarfile "$dir/$deb" | tar -xOf - ./usr/share/doc/veltrik-update/copyright)
    grep -qx "Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/" <<<"$output" &&
        grep -qx "License: MIT" <<<"$output" || { echo "$deb copyright: not in DEP-5 form naming MIT" >&2; exit 1; }
    output=$(dpkg-deb --fsys-tarfile "$dir/$deb" | tar -xOf - ./usr/share/doc/veltrik-update/changelog.gz |
                 gzip -dc | head -n 1)
    echo "$deb changelog.gz, first line: $output"
    [[ $output == "veltrik-update ($version) "* ]] ||
        { echo "the changelog's newest entry is not $version" >&2; exit 1; }
done
cmake -E tar tf "$dir/$zip" | grep -x "veltrik-update-$version-win64/LICENSE.txt" ||
    { echo "no LICENSE.txt in $zip" >&2; exit 1; }

# The second build: a clone of this commit, with this tree's uncommitted changes laid over
# it, made elsewhere by its own ./dev package.
other=$(mktemp -d "${TMPDIR:-/tmp}/veltrik-reproduce.XXXXXX")
trap 'rm -rf "$other"' EXIT
git clone -q --no-hardlinks . "$other/veltrik-update"
[ "$(git -C "$other/veltrik-update" rev-parse HEAD)" = "$(git rev-parse HEAD)" ] ||
    { echo "the clone is not at this commit" >&2; exit 1; }
git ls-files -z -co --exclude-standard | while IFS= read -r -d '' path; do
    [ -e "$path" ] && printf '%s\0' "$path"
done | tar -c --null -T - -f - | tar -x -C "$other/veltrik-update" -f -
git ls-files -z -d | (cd "$other/veltrik-update" && xargs -0 -r rm -f --)
echo "second build in $other/veltrik-update"
(cd "$other/veltrik-update" && ./dev package) >"$other/package.log" 2>&1 || status=$?
if [ "$status" -ne 0 ]; then
    tail -n 30 "$other/package.log" >&2
    exit 1
fi
different=0
for file in "${debs[@]}" "$zip" SHA256SUMS; do
    if cmp "$dir/$file" "$other/veltrik-update/build/packages/$file"; then
        echo "second build: $file byte for byte the same"
    else
        different=1
    fi
done
[ "$different" -eq 0 ] || { echo "the second build's packages differ" >&2; exit 1; }
