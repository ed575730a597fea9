#!/bin/sh
# Runs one test program (the arguments) in a scratch folder of its own: the
# folder is its TMPDIR and TEST_TMPDIR (testing::TempDir), and it is removed
# when the program ends, however it ends, since this shell outlives a crash or
# an abort of the program. CTest starts every test program through it.
tmp=${TMPDIR:-/tmp}
# At its time-out CTest kills this shell with the program (the whole process
# group), so the folder stays: the folders of launchers that are gone go here.
for old in "$tmp"/vantrel-test.*.*; do
    [ -d "$old" ] && [ -O "$old" ] || continue
    pid=${old##*/vantrel-test.}
    pid=${pid%%.*}
    case $pid in '' | *[!0-9]*) continue ;; esac
    kill -0 "$pid" 2>/dev/null || rm -rf "$old"
done
dir=$(mktemp -d "$tmp/vantrel-test.$$.XXXXXX") || exit 1
status=0
TMPDIR=$dir TEST_TMPDIR=$dir "$@" || status=$?
rm -rf "$dir"
# Ended by a signal: this shell ends by the same one, so CTest still tells a
# crash from a failure.
if [ "$status" -gt 128 ] && [ "$status" -lt 160 ]; then
    trap - "$((status - 128))"
    kill "-$((status - 128))" "$$"
fi
exit "$status"
