#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Makes the signed apt repository of the Debian packages in a packages directory (as
# ./dev package leaves build/packages/), and signs that directory's SHA256SUMS with the same
# key. ./dev apt-repo runs it; the test of the repository (tests/packaging/check_apt_repo.sh)
# runs it with a throwaway key.
#   packaging/apt/make_repository.sh --url URL (--key FILE... | --gnupg-home DIR [--key-id ID...])
#                                    [--packages DIR] [--out DIR]
# The repository, in OUT (default build/apt-repo, made anew):
#   pool/main/v/veltrik-update/*.deb        the packages
#   dists/stable/Release                    the index of the indexes, dated SOURCE_DATE_EPOCH
#   dists/stable/InRelease, Release.gpg     its signatures, inline and detached
#   dists/stable/main/binary-ARCH/Packages  for each architecture of the packages (and .gz)
#   veltrik-update.gpg, veltrik-update.asc  the public key, binary and armoured
#   veltrik-update.sources                  the operator's deb822 source, the key inline
# and beside SHA256SUMS, SHA256SUMS.asc: its detached signature. Everything but the three
# signatures is the same bytes for the same packages, key, URL and SOURCE_DATE_EPOCH
# (default: the time of the last commit, as for the packages).
# The key is never kept in the tree: --key names an exported secret key (imported into a
# scratch GnuPG home for the run), --gnupg-home a GnuPG home that holds it (--key-id picks
# one where it holds several). While the key is being replaced, both sign: --key or --key-id
# given twice signs everything with each, and the public key files and the .sources file hold
# both; apt takes a repository that any key of the operator's .sources file signed.
set -euo pipefail
shopt -s inherit_errexit
cd "$(dirname "$0")/../.."  # the source tree

usage() {
    echo "usage: $0 --url URL (--key FILE... | --gnupg-home DIR [--key-id ID...]) [--packages DIR] [--out DIR]" >&2
    exit 2
}

url='' key_files=() home='' key_ids=() packages=build/packages out=build/apt-repo
while [ $# -gt 0 ]; do
    [ $# -ge 2 ] || usage
    case $1 in
        --url) url=$2 ;;
        --key) key_files+=("$2") ;;
        --gnupg-home) home=$2 ;;
        --key-id) key_ids+=("$2") ;;
        --packages) packages=$2 ;;
        --out) out=$2 ;;
        *) usage ;;
    esac
    shift 2
done
[ -n "$url" ] || { echo "--url: where operators will reach the repository (https://..., file:/...)" >&2; usage; }
if { [ ${#key_files[@]} -gt 0 ] && [ -n "$home" ]; } || { [ ${#key_files[@]} -eq 0 ] && [ -z "$home" ]; }; then
    echo "the signing key: either --key FILE or --gnupg-home DIR" >&2
    usage
fi
[[ $url != *[[:space:]]* ]] || { echo "--url: no blanks in a URL: '$url'" >&2; exit 2; }

suite=stable
component=main
name=veltrik-update

# SHA256SUMS is signed only when it holds for the packages beside it: a signature on
# checksums that do not match would vouch for files nobody made.
packages=$(realpath "$packages")
(cd "$packages" && sha256sum --quiet -c SHA256SUMS) ||
    { echo "$packages/SHA256SUMS does not hold for its packages: not signed" >&2; exit 1; }
debs=()
while IFS= read -r deb; do
    debs+=("$deb")
done < <(find "$packages" -maxdepth 1 -name "${name}_*.deb" -printf '%f\n' 2>/dev/null | LC_ALL=C sort)
[ ${#debs[@]} -gt 0 ] || { echo "no $name .deb in $packages" >&2; exit 1; }

# The repository's moment: SOURCE_DATE_EPOCH, else the last commit's time, as the packages'.
epoch=${SOURCE_DATE_EPOCH:-}
if [ -z "$epoch" ]; then
    epoch=$(git log -1 --format=%ct 2>/dev/null) ||
        { echo "SOURCE_DATE_EPOCH is not set and this is no git checkout" >&2; exit 1; }
fi
[[ $epoch =~ ^[0-9]+$ ]] || { echo "SOURCE_DATE_EPOCH is not a number of seconds: '$epoch'" >&2; exit 1; }
date=$(LC_ALL=C date -u -d "@$epoch" '+%a, %d %b %Y %H:%M:%S UTC')

# The signing keys, in a GnuPG home: the one given, or a scratch one with the key files
# imported (its agent ended and the home removed at the end).
scratch=$(mktemp -d "${TMPDIR:-/tmp}/veltrik-apt-repo.XXXXXX")
repo=''  # the repository being made, until it takes OUT's place
cleanup() {
    [ ${#key_files[@]} -eq 0 ] || gpgconf --homedir "$scratch/gnupg" --kill gpg-agent 2>/dev/null || true
    rm -rf "$scratch" ${repo:+"$repo"}
}
trap cleanup EXIT
if [ ${#key_files[@]} -gt 0 ]; then
    home=$scratch/gnupg
    mkdir -m 700 "$home"
fi
gpg=(gpg --homedir "$home" --batch --quiet)
fingerprint_of() {  # fingerprint_of [KEY-ID]: of the secret keys (all, or the one named), each on a line
    "${gpg[@]}" --with-colons --list-secret-keys "$@" | awk -F: '$1 == "sec" {k = 1} $1 == "fpr" && k {print $10; k = 0}'
}
for key_file in "${key_files[@]}"; do
    before=$(fingerprint_of | wc -l)
    "${gpg[@]}" --import "$key_file"
    [ "$(fingerprint_of | wc -l)" -eq $((before + 1)) ] ||
        { echo "$key_file: not one secret key that was not given before" >&2; exit 1; }
done
[ ${#key_files[@]} -eq 0 ] || mapfile -t key_ids < <(fingerprint_of)
if [ ${#key_ids[@]} -eq 0 ]; then
    mapfile -t key_ids < <(fingerprint_of)
    [ ${#key_ids[@]} -eq 1 ] ||
        { echo "the GnuPG home holds ${#key_ids[@]} secret keys: name the one to sign with by --key-id" >&2; exit 1; }
fi
fingerprints=()
sign=("${gpg[@]}" --yes --digest-algo SHA512)
for key_id in "${key_ids[@]}"; do
    fingerprint=$(fingerprint_of "$key_id" | head -n 1) && [ -n "$fingerprint" ] ||
        { echo "no secret key $key_id" >&2; exit 1; }
    fingerprints+=("$fingerprint")
    sign+=(--local-user "$fingerprint")
done

# The repository, made in a scratch directory beside OUT and put in its place at the end.
mkdir -p "$(dirname "$out")"
out=$(realpath "$out")
if [ -e "$out" ] && [ ! -d "$out/dists" ] && [ -n "$(ls -A "$out")" ]; then
    echo "$out is not an apt repository made here: not replaced" >&2
    exit 1
fi
repo=$(mktemp -d "$out.new.XXXXXX")
pool=pool/$component/${name:0:1}/$name
mkdir -p "$repo/$pool"
for deb in "${debs[@]}"; do
    cp "$packages/$deb" "$repo/$pool/"
done
architectures=$(for deb in "${debs[@]}"; do dpkg-deb -f "$packages/$deb" Architecture; done | LC_ALL=C sort -u |
                    tr '\n' ' ' | sed 's/ $//')
# Only SHA-256 and SHA-512 in the indexes: apt trusts nothing weaker.
ftparchive=(apt-ftparchive -o APT::FTPArchive::MD5=false -o APT::FTPArchive::SHA1=false)
for architecture in $architectures; do
    dir=dists/$suite/$component/binary-$architecture
    mkdir -p "$repo/$dir"
    (cd "$repo" && "${ftparchive[@]}" --arch "$architecture" packages pool) >"$repo/$dir/Packages"
    gzip -9 -n -c "$repo/$dir/Packages" >"$repo/$dir/Packages.gz"
done
# Written beside, not as Release: apt-ftparchive would list a Release file it finds.
(cd "$repo/dists/$suite" && "${ftparchive[@]}" \
    -o APT::FTPArchive::Release::Origin="$name" \
    -o APT::FTPArchive::Release::Label="$name" \
    -o APT::FTPArchive::Release::Suite="$suite" \
    -o APT::FTPArchive::Release::Codename="$suite" \
    -o APT::FTPArchive::Release::Date="$date" \
    -o APT::FTPArchive::Release::Architectures="$architectures" \
    -o APT::FTPArchive::Release::Components="$component" \
    -o APT::FTPArchive::Release::Description="$name, the firmware updater for Veltrik devices" \
    release .) >"$repo/dists/$suite/Release.new"
mv "$repo/dists/$suite/Release.new" "$repo/dists/$suite/Release"
"${sign[@]}" --clearsign -o "$repo/dists/$suite/InRelease" "$repo/dists/$suite/Release"
"${sign[@]}" --armor --detach-sign -o "$repo/dists/$suite/Release.gpg" "$repo/dists/$suite/Release"

# The public key: binary for apt's and gpgv's keyrings, armoured for reading and for the
# operator's source file, where it stands inline (a deb822 field's continuation lines, an
# empty line as " .").
"${gpg[@]}" --export-options export-minimal --export "${fingerprints[@]}" >"$repo/$name.gpg"
"${gpg[@]}" --export-options export-minimal --armor --export "${fingerprints[@]}" >"$repo/$name.asc"
{
    echo "# $name from its maintainer's apt repository: copy this file to /etc/apt/sources.list.d/,"
    if [ ${#fingerprints[@]} -eq 1 ]; then
        echo "# then apt-get update. The repository is signed with the key below, fingerprint"
    else
        echo "# then apt-get update. The repository is signed with each key below, fingerprints"
    fi
    printf '# %s\n' "${fingerprints[@]}"
    echo "Types: deb"
    echo "URIs: $url"
    echo "Suites: $suite"
    echo "Components: $component"
    echo "Signed-By:"
    sed 's/^$/./; s/^/ /' "$repo/$name.asc"
} >"$repo/$name.sources"
chmod -R a+rX "$repo"

rm -rf "$out"
mv "$repo" "$out"
repo=''
"${sign[@]}" --armor --detach-sign -o "$packages/SHA256SUMS.asc" "$packages/SHA256SUMS"

echo "$out: the apt repository of ${debs[*]} ($architectures), signed by ${fingerprints[*]}"
echo "$out/$name.sources: the operator's source file"
echo "$packages/SHA256SUMS.asc: the signature of $packages/SHA256SUMS"
