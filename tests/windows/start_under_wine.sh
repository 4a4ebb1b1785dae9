#!/bin/sh
# Runs a GoogleTest program under wine: start_under_wine.sh WINE PROGRAM [ARGUMENT...].
# A program that wine did not start at all (it ended unsuccessfully without one byte of output,
# where GoogleTest writes and flushes its first lines before any test runs) is started once
# more, and that is said; a program that started is never run again, whatever it did.
output=$(mktemp) || exit 1
"$@" >"$output" 2>&1
status=$?
if [ "$status" -ne 0 ] && [ ! -s "$output" ]; then
    rm -f "$output"
    echo "wine did not start the program (exit status $status, no output); started once more"
    exec "$@"
fi
cat "$output"
rm -f "$output"
exit "$status"
