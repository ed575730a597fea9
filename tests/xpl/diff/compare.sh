#!/bin/sh
# compare.sh OLD_DRIVER NEW_DRIVER FILE...: runs both over every file, one
# file at a time, and prints the files whose transcripts differ.
old=$1; new=$2; shift 2
tmp=$(mktemp -d)
differ=0
for f in "$@"; do
    "$old" "$f" > "$tmp/old" 2>&1
    "$new" "$f" > "$tmp/new" 2>&1
    if ! cmp -s "$tmp/old" "$tmp/new"; then
        echo "DIFFERS: $f"
        differ=$((differ + 1))
    fi
done
rm -rf "$tmp"
echo "$# files, $differ differ"
[ "$differ" -eq 0 ]
