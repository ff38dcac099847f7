#!/usr/bin/env bash
# The main job's two-device part (scripts/demo-devices), run on this build's
# programs without the setup and the build: it must end well, its summary must
# count every file and byte, A's and B's content folders must hold the same
# files with the same bytes, and no namespace of its lab may be left.
source "$(dirname "$0")/lab.sh"

devices_script="$(dirname "$0")/../../scripts/demo-devices"
readonly devices_script
readonly files=8 bytes=7436000

lab_require_root
lab_require_programs LAB_HOST_PROGRAM LAB_AUTH_SERVER LAB_RELAY_SERVER
work=$(mktemp -d "${TMPDIR:-/tmp}/trellis-demo-test-XXXXXX") || lab_fail "no temporary directory"
trap 'rm -rf "$work"' EXIT

# The content folder's files with their SHA-256, the store's own files left out.
checksums() {
  (cd "$1" && find . -type f ! -name '.trellis*' -printf '%P\0' | sort -z | xargs -0r sha256sum)
}

"$devices_script" "$work/run" >"$work/output" 2>&1 &
demo=$!
wait "$demo" && status=0 || status=$?
if [ "$status" != 0 ]; then
  cat "$work/output" "$work/run/logs/"*.log >&2
  lab_fail "the two-device demo ended with status $status"
fi
# Its lab carries its process id in every namespace name.
leftovers=$(ip netns list | awk '{print $1}' | grep -E "^trellis-lab-$demo-") &&
  lab_fail "the demo left namespaces behind: $leftovers"

output=$(cat "$work/output")
grep -qE "^summary: $files files, $bytes bytes .* identical on both" <<<"$output" ||
  lab_fail "no summary of $files files and $bytes bytes: $output"
grep -qE '^B: 7/7 files, 2\.4/2\.4 MB ' <<<"$output" || lab_fail "no progress line 7/7: $output"
grep -qE '^B: +Photos/film\.mp4 .*Unloaded' <<<"$output" || lab_fail "film.mp4 was not Unloaded: $output"
grep -vE '^(A|B|lab|summary): ' <<<"$output" && lab_fail "lines that name no device: $output"

sums_a=$(checksums "$work/run/a/default")
sums_b=$(checksums "$work/run/b/default")
[ "$(wc -l <<<"$sums_a")" = "$files" ] || lab_fail "A holds not $files files: $sums_a"
[ "$sums_a" = "$sums_b" ] || lab_fail "A and B differ: $(diff <(echo "$sums_a") <(echo "$sums_b"))"
grep -qE ' Documents/meeting-notes\.txt$' <<<"$sums_b" || lab_fail "B's copy was not renamed: $sums_b"
grep -qE ' Documents/scan\.jpg$' <<<"$sums_b" || lab_fail "B's copy was not moved: $sums_b"
held=$(find "$work/run/b/default" -type f ! -name '.trellis*' -printf '%s\n' | awk '{ s += $1 } END { print s }')
[ "$held" = "$bytes" ] || lab_fail "B holds $held bytes, not $bytes"
exit 0
