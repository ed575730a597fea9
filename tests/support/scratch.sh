#!/bin/sh
# Runs one test program (the arguments) in a scratch folder of its own: the
# folder is its TMPDIR and TEST_TMPDIR (testing::TempDir), and it is removed
# when the program ends, however it ends, since this shell outlives a crash or
# an abort of the program. CTest starts every test program through it.
dir=$(mktemp -d "${TMPDIR:-/tmp}/vantrel-test.XXXXXX") || exit 1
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
