#!/usr/bin/env bash
# A large library in one call, in the lab: A ("trellis-host run") adds
# 300,000 one-byte files with one trellis_addFiles call; B, with automatic
# downloads off, receives every row (each once) and lists them all as
# remote, without a link torn down on the way.
source "$(dirname "$0")/lab.sh"
source "$(dirname "$0")/sessions.sh"

readonly files=300000

# The file rows B has merged so far, summed from the merge's "Updated N
# items" lines.
merged_rows() {
  awk '/^V Updated [0-9]+ items in / { sum += $3 } END { print sum + 0 }' "$(stderr_log b)"
}

lab_require_root
lab_require_programs LAB_HOST_PROGRAM LAB_AUTH_SERVER LAB_RELAY_SERVER

SESSION_STDERR=apart
lab_create 2
pair local --auto-download 0

mkdir -p "$LAB_DIR/ones"
head -c "$files" /dev/zero | tr '\0' x >"$LAB_DIR/ones.bin"
(cd "$LAB_DIR/ones" && split -b 1 -a 4 "$LAB_DIR/ones.bin" f)
rm "$LAB_DIR/ones.bin"
[ "$(find "$LAB_DIR/ones" -type f | wc -l)" -eq "$files" ] || lab_fail "could not make $files files"

lab_send a add-many "$LAB_DIR"/ones/f*
deadline=$((SECONDS + 300))
while [ "$(merged_rows)" -lt "$files" ]; do
  [ "$SECONDS" -lt "$deadline" ] || lab_fail "b merged $(merged_rows) of $files rows in 300 s"
  sleep 1
done
# Each row travels once (a few may travel twice, never all of them).
[ "$(merged_rows)" -le $((files + files / 10)) ] ||
  lab_fail "b received $(merged_rows) rows for $files files"

lab_send b list Folder/Inbox
lab_wait_for_count b '^  [0-9A-F]{8} +f[a-z]{4} +.* remote ' "$files" 120

! grep -E 'exceeds|parse limit|too large' "$(stderr_log a)" "$(stderr_log b)" ||
  lab_fail "a message was too large"
no_error a "$link_errors"
no_error b "$link_errors"
stop b a
