# SPDX-License-Identifier: MIT
# What the package checks share; each check script sources it. A check ends with exit status
# 0 (passed), 77 (skipped: what it needs is missing here) or anything else (failed), as the
# stages of ./dev test do.

cd "$(dirname "${BASH_SOURCE[0]}")/../.."  # the source tree

# Root, or sudo for what needs root (dpkg).
as_root=()
[ "$(id -u)" -eq 0 ] || as_root=(sudo)

skip_check() {  # skip_check REASON: ends the check as skipped, for a reason of this machine's own
    echo "skipped: $*" >&2
    exit 77
}

# Ends the check for lack of something that the set-up (./dev's packages, root) provides:
# skipped on a developer's machine, failed under CI (CI=true), where the set-up has run.
skip_check_unless_ci() {  # skip_check_unless_ci REASON
    if [ "${CI:-}" = true ]; then
        echo "failed: $* (under CI the set-up provides it)" >&2
        exit 1
    fi
    skip_check "$@"
}

have_wine() {
    type -P wine64 >/dev/null || [ -x /usr/lib/wine/wine64 ]
}

run_wine() {  # run_wine PROGRAM [argument...]
    if type -P wine64 >/dev/null; then wine64 "$@"; else /usr/lib/wine/wine64 "$@"; fi
}

project_version() {
    sed -n 's/^project(veltrik_update VERSION \([0-9.]*\).*/\1/p' CMakeLists.txt
}

# An installed program run in a directory without an update file must take the file-missing
# ending: its two texts (line ends without CR), then exit status 0.
expect_file_missing_ending() {  # expect_file_missing_ending WHAT STATUS OUTPUT
    printf '%s without an update file, exit status %s:\n%s\n' "$1" "$2" "$3"
    [ "$2" -eq 0 ] && [ "$3" = $'Update program start. \nUpdate-file not found.' ] ||
        { echo "expected the file-missing ending and exit status 0" >&2; return 1; }
}

# The report run in a directory without an update file must give the file-missing ending as
# its verdict, its last line, and exit status 1.
expect_doctor_file_missing() {  # expect_doctor_file_missing WHAT STATUS OUTPUT
    local verdict
    verdict=$(tail -n 1 <<<"$3")
    printf '%s without an update file, exit status %s: %s\n' "$1" "$2" "$verdict"
    [ "$2" -eq 1 ] && [[ $verdict == "verdict: would show Update-file not found.: "* ]] ||
        { echo "expected the file-missing verdict and exit status 1; the report:" >&2; echo "$3" >&2; return 1; }
}
