#!/bin/sh
# The host program's label administration, rename and redate commands, end to
# end through libtrellis.so. Arguments: the host program, a scratch directory.
set -eu
host=$1
root=$2
run() { "$host" --root "$root/r" "$@"; }

rm -rf "$root"
mkdir -p "$root/in"
printf 'hello' > "$root/in/a.txt"
id=$(run add "$root/in/a.txt" | sed -n 's/^  id \([0-9A-F]\{32\}\)$/\1/p')
test -n "$id"
run label "$id" Folder/Work/2024 Tag/x > /dev/null
run create-label Folder/Work/2024 Tag/x | grep -qx '  Folder/Work'
run rename-label Folder/Work/2024 2025 > /dev/null
test -f "$root/r/default/Work/2025/a.txt"
run rename "$id" b.txt | grep -q 'Work/2025/b.txt'
run redate 2020-01-02 "$id" | grep -q '2020-01-02 00:00:00'
run move-label Tag/x Tag/y | grep -qx '  Tag/y'
run show "$id" | grep -q 'Tag/y'
run delete-label Folder/Work > "$root/labels"
if grep -q 'Folder/Work' "$root/labels"; then exit 1; fi
test -f "$root/r/default/Trash/b.txt"
run show "$id" | grep -q 'Folder/Trash'
if run redate not-a-date "$id" 2> /dev/null; then exit 1; fi
rm -rf "$root"
echo "host editing commands: ok"
