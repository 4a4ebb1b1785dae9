#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# The signed apt repository and the signed SHA256SUMS, as operators' tools see them. With a
# throwaway key made here (never the maintainer's):
#   - the repository of the packages (packaging/apt/make_repository.sh) is signed, and made a
#     second time it is the same bytes but for the signatures;
#   - gpgv and sqv accept SHA256SUMS with its signature, and refuse it changed or signed by
#     another key; a .deb changed by one byte fails sha256sum -c;
#   - in a minimal Debian system bootstrapped into a directory (mmdebstrap, from this
#     machine's apt sources; kept in CACHE-DIR for the next run), apt installs the package
#     from the repository through the operator's .sources file, and upgrades it to the later
#     version once that is published;
#   - while the key is replaced, apt takes the repository signed by both keys with the first
#     .sources file, and the one the new key alone signs with the .sources file of both;
#   - apt-get update refuses a repository whose InRelease has one byte changed, an unsigned
#     one and one signed by another key, each with apt's own message.
# Needs root (the system is entered with chroot). ./dev runs this as a stage of ./dev test.
#   tests/packaging/check_apt_repo.sh PACKAGE-DIR LATER-DEB CACHE-DIR
set -euo pipefail
shopt -s inherit_errexit
packages=$(realpath "$1")
later_deb=$(realpath "$2")
mkdir -p "$3"
cache=$(realpath "$3")
source "$(dirname "$0")/common.sh"
[ "$(id -u)" -eq 0 ] || skip_check_unless_ci "the apt repository check: needs root for chroot"

make_repository=packaging/apt/make_repository.sh
version=$(project_version)
later=$(dpkg-deb -f "$later_deb" Version)
dpkg --compare-versions "$later" gt "$version" || { echo "$later_deb is not later than $version" >&2; exit 1; }
export SOURCE_DATE_EPOCH=${SOURCE_DATE_EPOCH:-$(git log -1 --format=%ct)}

scratch=$(mktemp -d "${TMPDIR:-/tmp}/veltrik-apt.XXXXXX")
cleanup() {
    local home
    for home in "$scratch"/key-*; do
        [ -d "$home" ] && gpgconf --homedir "$home" --kill gpg-agent 2>/dev/null
    done
    rm -rf "$scratch"
}
trap cleanup EXIT

# --- the keys: the maintainer's stand-in (given as a key file, and as a GnuPG home) and another
make_key() {  # make_key NAME: a signing key in the GnuPG home $scratch/key-NAME, its secret in key-NAME.asc
    local home=$scratch/key-$1
    mkdir -m 700 "$home"
    gpg --homedir "$home" --batch --quiet --passphrase '' \
        --quick-gen-key "veltrik-update $1 test key <$1@example.invalid>" ed25519 sign 1d
    gpg --homedir "$home" --batch --armor --export-secret-keys >"$scratch/key-$1.asc"
}
make_key maintainer
make_key other
keyring=$scratch/repo/veltrik-update.gpg  # the public key, as the repository publishes it

# --- the repository: signed, and the same bytes when made again ----------------------------
# A copy of the packages, so that the signature of SHA256SUMS lands beside that copy.
mkdir "$scratch/packages"
cp "$packages"/veltrik-update_*.deb "$packages"/veltrik-update-*.zip "$packages/SHA256SUMS" "$scratch/packages/"
url=file:/srv/veltrik-update
"$make_repository" --url "$url" --key "$scratch/key-maintainer.asc" --packages "$scratch/packages" \
    --out "$scratch/repo"
dists=$scratch/repo/dists/stable
release=$dists/Release
expected_date=$(LC_ALL=C date -u -d "@$SOURCE_DATE_EPOCH" '+%a, %d %b %Y %H:%M:%S UTC')
grep -x "Date: $expected_date" "$release" && grep -x "Architectures: amd64 arm64 armhf" "$release" ||
    { echo "Release: expected the date of SOURCE_DATE_EPOCH and three architectures:" >&2; cat "$release" >&2; exit 1; }
gpgv --keyring "$keyring" --output "$scratch/inrelease.txt" "$dists/InRelease"
cmp "$release" "$scratch/inrelease.txt" || { echo "InRelease does not sign Release as it is" >&2; exit 1; }
gpgv --keyring "$keyring" "$release.gpg" "$release"

"$make_repository" --url "$url" --key "$scratch/key-maintainer.asc" --packages "$scratch/packages" \
    --out "$scratch/repo-again" >/dev/null
diff -r -x InRelease -x Release.gpg "$scratch/repo" "$scratch/repo-again" ||
    { echo "the repository made again differs beyond its signatures" >&2; exit 1; }
echo "the repository made again: the same bytes but for InRelease and Release.gpg"
rm -rf "$scratch/repo-again"

# --- SHA256SUMS: its signature checked with the public key as an operator does -------------
# Each case: what is done to a copy of the signed packages, then whether gpgv and sqv accept
# SHA256SUMS.asc for SHA256SUMS, and whether sha256sum -c holds.
deb=veltrik-update_${version}_amd64.deb
cp "$scratch/packages/SHA256SUMS.asc" "$scratch/SHA256SUMS.maintainer.asc"
gpg --homedir "$scratch/key-other" --batch --quiet --yes --armor --detach-sign \
    -o "$scratch/SHA256SUMS.other.asc" "$scratch/packages/SHA256SUMS"
change_byte() {  # change_byte FILE OFFSET: the byte at OFFSET, inverted
    local byte
    byte=$(od -An -tu1 -j "$2" -N1 "$1" | tr -d ' ')
    printf "$(printf '\\%03o' $((255 - byte)))" | dd of="$1" bs=1 seek="$2" conv=notrunc status=none
}
change_digit() {  # change_digit FILE OFFSET: the hexadecimal digit at OFFSET, another one
    local digit
    digit=$(dd if="$1" bs=1 skip="$2" count=1 status=none)
    [[ $digit == [0-9a-f] ]] || { echo "$1: no hexadecimal digit at $2" >&2; return 1; }
    printf '%x' $(( (16#$digit + 1) % 16 )) | dd of="$1" bs=1 seek="$2" conv=notrunc status=none
}
sums_case() {  # sums_case NAME GPGV SHA256SUM CHANGE...: GPGV and SHA256SUM are "accepts" or "refuses"
    local name=$1 want_signature=$2 want_sums=$3 dir=$scratch/sums verdict tool
    shift 3
    rm -rf "$dir"
    cp -r "$scratch/packages" "$dir"
    (cd "$dir" && "$@")
    for tool in gpgv sqv; do
        verdict=refuses
        if [ "$tool" = gpgv ]; then
            gpgv --keyring "$keyring" "$dir/SHA256SUMS.asc" "$dir/SHA256SUMS" 2>"$dir/$tool.txt" && verdict=accepts
        else
            sqv --keyring "$keyring" "$dir/SHA256SUMS.asc" "$dir/SHA256SUMS" >>"$dir/$tool.txt" 2>&1 &&
                verdict=accepts
        fi
        echo "SHA256SUMS, $name: $tool $verdict: $(tail -n 1 "$dir/$tool.txt")"
        [ "$verdict" = "$want_signature" ] || { echo "expected $tool to say it $want_signature" >&2; return 1; }
    done
    verdict=refuses
    (cd "$dir" && sha256sum --quiet -c SHA256SUMS >"$dir/sums.txt" 2>&1) && verdict=accepts
    echo "SHA256SUMS, $name: sha256sum -c $verdict $(head -n 1 "$dir/sums.txt")"
    [ "$verdict" = "$want_sums" ] || { echo "expected sha256sum -c to say it $want_sums" >&2; return 1; }
}
sums_case "as signed" accepts accepts true
sums_case "one byte of $deb changed" accepts refuses change_byte "$deb" 1000
sums_case "a digit of the first checksum in SHA256SUMS changed" refuses refuses change_digit SHA256SUMS 3
sums_case "signed by another key" refuses accepts cp "$scratch/SHA256SUMS.other.asc" SHA256SUMS.asc
grep -q -- "-win64.zip\$" "$scratch/packages/SHA256SUMS" || { echo "SHA256SUMS has no line for the zip" >&2; exit 1; }

# Packages that SHA256SUMS does not hold for: neither signed nor made into a repository. The
# byte changed is one of the last, in the files' archive, which making the indexes never reads.
unsound=$scratch/unsound
cp -r "$scratch/packages" "$unsound"
rm "$unsound/SHA256SUMS.asc"
(cd "$unsound" && change_byte "$deb" $(($(stat -c %s "$deb") - 100)))
status=0
"$make_repository" --url "$url" --key "$scratch/key-maintainer.asc" --packages "$unsound" \
    --out "$scratch/repo-unsound" || status=$?
echo "apt repository of packages that SHA256SUMS does not hold for: exit status $status"
[ "$status" -ne 0 ] && [ ! -e "$unsound/SHA256SUMS.asc" ] && [ ! -e "$scratch/repo-unsound" ] ||
    { echo "expected a failure, no signature and no repository" >&2; exit 1; }

# --- a minimal Debian system, from this machine's apt sources -----------------------------
# Bootstrapped once and kept as a tarball in the cache, under a name made of what it was made
# from; each run unpacks a fresh copy.
suite=$(. /etc/os-release && echo "$VERSION_CODENAME")
sources=()
for file in /etc/apt/sources.list /etc/apt/sources.list.d/*.list /etc/apt/sources.list.d/*.sources; do
    [ -f "$file" ] && grep -q '^[^#[:space:]]' "$file" && sources+=("$file")
done
[ ${#sources[@]} -gt 0 ] || skip_check_unless_ci "the apt repository check: this machine has no apt sources"
key=$( (echo "$suite $(dpkg --print-architecture) $(dpkg-query -W -f='${Version}' mmdebstrap)"; cat "${sources[@]}") |
       sha256sum | cut -c1-16)
tarball=$cache/debian-$suite-$key.tar
if [ ! -f "$tarball" ]; then
    echo "bootstrapping a minimal $suite system (mmdebstrap --variant=apt) into $tarball"
    rm -f "$cache"/debian-*.tar
    start=$SECONDS
    mmdebstrap --quiet --mode=root --variant=apt --format=tar "$suite" "$tarball.part" "${sources[@]}"
    mv "$tarball.part" "$tarball"
    echo "bootstrapped in $((SECONDS - start)) s"
fi
root=$scratch/root
mkdir "$root"
tar -xf "$tarball" -C "$root"
# Only the repository under test is a source of the system: no network, nothing else to take.
# dpkg runs without a pseudo-terminal for its log: the system has no /dev/pts mounted.
rm -f "$root"/etc/apt/sources.list "$root"/etc/apt/sources.list.d/*
echo 'Dpkg::Use-Pty "false";' >"$root/etc/apt/apt.conf.d/90no-pty"
in_root() {  # in_root COMMAND...: run in the system, as apt and dpkg without a terminal
    chroot "$root" env DEBIAN_FRONTEND=noninteractive LC_ALL=C.UTF-8 "$@"
}
publish() {  # publish REPOSITORY NAME: the repository at /srv/NAME in the system, replacing any there
    rm -rf "$root/srv/$2"
    cp -r "$1" "$root/srv/$2"
}

# --- install through apt, as an operator does -------------------------------------------
publish "$scratch/repo" veltrik-update
cp "$scratch/repo/veltrik-update.sources" "$root/etc/apt/sources.list.d/"
in_root apt-get update
in_root apt-get install -y veltrik-update
installed_as() {  # installed_as VERSION DEB: the package of that version installed, its files those of DEB
    local status extracted=$scratch/extracted tool output
    status=$(in_root dpkg-query -W -f='${db:Status-Status} ${Version}' veltrik-update)
    echo "installed: veltrik-update $status"
    [ "$status" = "installed $1" ] || { echo "expected veltrik-update $1 installed" >&2; return 1; }
    in_root apt-cache policy veltrik-update
    rm -rf "$extracted"
    dpkg-deb -x "$2" "$extracted"
    (cd "$extracted" && find . -type f) | while read -r path; do
        cmp "$extracted/$path" "$root/$path" || { echo "installed /${path#./} is not the package's" >&2; exit 1; }
    done
    echo "installed: every file of $(basename "$2"), the same bytes ($(cd "$extracted" && find . -type f | wc -l) files)"
    for tool in veltrik-fwu veltrik-sim veltrik-demo veltrik-doctor; do
        output=$(in_root "/usr/bin/$tool" --version)
        echo "$tool --version: $output"
        [ "$output" = "$tool $1" ] || { echo "expected '$tool $1'" >&2; return 1; }
    done
    # The installed updater in a pseudo-terminal, where there is no update file.
    mkdir -p "$root/tmp/no-update-file"
    status=0
    script -qec "chroot '$root' sh -c 'cd /tmp/no-update-file && exec /usr/bin/veltrik-update'" /dev/null \
        </dev/null >"$scratch/out.txt" || status=$?
    expect_file_missing_ending "veltrik-update in the system" "$status" "$(tr -d '\r' <"$scratch/out.txt")"
}
installed_as "$version" "$scratch/packages/$deb"

# --- the later version published, taken by apt-get upgrade --------------------------------
# Signed this time from the GnuPG home that holds the key.
mkdir "$scratch/later"
cp "$later_deb" "$scratch/later/"
(cd "$scratch/later" && sha256sum -- *.deb >SHA256SUMS)
"$make_repository" --url "$url" --gnupg-home "$scratch/key-maintainer" --packages "$scratch/later" \
    --out "$scratch/repo-later"
publish "$scratch/repo-later" veltrik-update
in_root apt-get update
in_root apt-get upgrade -y
installed_as "$later" "$later_deb"

# --- apt-get update against one repository ----------------------------------------------
# On lists emptied first, with one .sources file as the system's only source; shows apt's
# output and leaves its exit status in status, the package lists it took in lists.
update_with() {  # update_with SOURCES-FILE
    rm -f "$root"/etc/apt/sources.list.d/*
    cp "$1" "$root/etc/apt/sources.list.d/veltrik-update.sources"
    rm -rf "$root"/var/lib/apt/lists/*
    status=0
    output=$(in_root apt-get update 2>&1) || status=$?
    lists=$(find "$root/var/lib/apt/lists" -name '*Packages*')
    echo "  exit status $status:"
    sed 's/^/    /' <<<"$output"
}

accepted() {  # accepted WHAT SOURCES-FILE: apt-get update takes /srv/veltrik-update without a word against it
    echo "apt-get update, $1,"
    update_with "$2"
    [ "$status" -eq 0 ] && [ -n "$lists" ] && ! grep -q '^[WE]:' <<<"$output" ||
        { echo "expected apt to take the repository without error or warning" >&2; return 1; }
}

# --- the key replaced: both keys sign for a while, then the new one alone -------------------
# While both keys sign, apt takes the repository with the first .sources file (the first key)
# and with one of the new key alone: each key signed it. The .sources file of that time holds
# both keys, and takes the repository that the new key alone signs after it.
make_key next
"$make_repository" --url "$url" --key "$scratch/key-next.asc" --packages "$scratch/later" \
    --out "$scratch/repo-next" >/dev/null
"$make_repository" --url "$url" --key "$scratch/key-maintainer.asc" --key "$scratch/key-next.asc" \
    --packages "$scratch/later" --out "$scratch/repo-both"
publish "$scratch/repo-both" veltrik-update
accepted "signed by both keys, with the first .sources file (the first key)" "$scratch/repo/veltrik-update.sources"
accepted "signed by both keys, with a .sources file of the new key" "$scratch/repo-next/veltrik-update.sources"
publish "$scratch/repo-next" veltrik-update
accepted "signed by the new key alone, with the .sources file of both keys" \
    "$scratch/repo-both/veltrik-update.sources"

# --- repositories that apt must refuse ---------------------------------------------------
# Each at a path of its own, offered through the operator's .sources file with that path:
# apt-get update must fail, name the fault, and take no package list.
refused() {  # refused NAME MESSAGE...: apt-get update on /srv/NAME fails with each MESSAGE
    local name=$1 message
    shift
    sed "s#^URIs: .*#URIs: file:/srv/$name#" "$scratch/repo/veltrik-update.sources" >"$scratch/$name.sources"
    echo "apt-get update on the $name repository,"
    update_with "$scratch/$name.sources"
    [ "$status" -ne 0 ] || { echo "apt-get update took the $name repository" >&2; return 1; }
    for message in "$@"; do
        grep -qF -- "$message" <<<"$output" || { echo "apt did not say: $message" >&2; return 1; }
    done
    [ -z "$lists" ] || { echo "apt took package lists from it: $lists" >&2; return 1; }
}

# InRelease with one byte changed: the first digit of the first checksum it lists.
publish "$scratch/repo-later" tampered
inrelease=$root/srv/tampered/dists/stable/InRelease
line=$(grep -n -m1 '^ [0-9a-f]\{64\} ' "$inrelease" | cut -d: -f1)
change_digit "$inrelease" $(( $(head -n $((line - 1)) "$inrelease" | wc -c) + 1 ))
[ "$(cmp -l "$scratch/repo-later/dists/stable/InRelease" "$inrelease" | wc -l)" -eq 1 ] ||
    { echo "InRelease: not one byte changed" >&2; exit 1; }
refused tampered "The following signatures were invalid: BADSIG" \
    "E: The repository 'file:/srv/tampered stable InRelease' is not signed."

publish "$scratch/repo-later" unsigned
rm "$root"/srv/unsigned/dists/stable/{InRelease,Release.gpg}
refused unsigned "E: The repository 'file:/srv/unsigned stable Release' is not signed."

"$make_repository" --url "$url" --key "$scratch/key-other.asc" --packages "$scratch/later" \
    --out "$scratch/repo-other" >/dev/null
publish "$scratch/repo-other" other-key
other_key=$(gpg --homedir "$scratch/key-other" --batch --with-colons --list-keys 2>/dev/null |
            awk -F: '$1 == "pub" {print $5; exit}')
[[ $other_key =~ ^[0-9A-F]{16}$ ]] || { echo "the other key's ID: '$other_key'" >&2; exit 1; }
refused other-key "NO_PUBKEY $other_key" "E: The repository 'file:/srv/other-key stable InRelease' is not signed."

in_root dpkg-query -W -f='still installed: ${Package} ${Version}\n' veltrik-update
