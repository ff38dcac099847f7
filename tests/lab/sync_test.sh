#!/usr/bin/env bash
# Two devices of one account keeping their content in step, in the lab: each
# is the host program's session ("trellis-host run") in a host namespace of
# its own; A signs up and B signs in through the test servers in the server
# namespace. Everything B learns comes through trellis_continueSync, which
# the session's sync thread calls when the library says records wait.
#   metadata      a file added on A is listed on B as remote (above B's
#                 automatic-download limit); a label added on A reaches B
#   road          the road of one change over the LAN: added on A, B reports
#                 METADATA, then the finished id, and holds the same bytes; a
#                 file above B's limit stays remote until force-download; a
#                 rename and a folder move on A move B's copy
#   relay         the road of one change in the relay-only lab
#   kill-receiver B is killed (SIGKILL) during a 200 MiB transfer, started
#                 again and signed in: no file B lists as here lacks its
#                 bytes, and the transfer completes
#   kill-sender   the same with A killed and started again
source "$(dirname "$0")/lab.sh"

readonly password=lab-password email=user@example.com
readonly peer_id='[0-9A-F]{32}'
readonly big_bytes=$((200 * 1024 * 1024))

# server NAME PROGRAM ARGS...: a test server in the server namespace, waited for.
server() {
  local name=$1
  shift
  lab_start "$name" server "$@"
  lab_wait_for_line "$name" ': listening on ' || lab_fail "the $name server did not start"
}

servers() {
  server relay "$LAB_RELAY_SERVER" --listen "$LAB_SERVER_ADDR:30003"
  server auth "$LAB_AUTH_SERVER" --listen "$LAB_SERVER_ADDR:30002" --relay "$LAB_SERVER_ADDR:30003"
}

# device NAME HOST ROOT [global options]: a host session named NAME keeping
# its content under ROOT and its credential beside it, waited for until ready.
device() {
  local name=$1 host=$2 root=$3
  shift 3
  lab_start "$name" "$host" "$LAB_HOST_PROGRAM" --root "$root" "$@" run --name "$name" \
    --credential-file "$root.credential"
  expect "$name" '^ready$'
}

# expect NAME ERE [SECONDS]: waits for the line or fails.
expect() {
  lab_wait_for_line "$1" "$2" "${3:-20}" || lab_fail "$1: no line matching '$2'"
}

# wait_for_count NAME ERE N [SECONDS]: waits until N lines match.
wait_for_count() {
  local tenths=$((${4:-20} * 10))
  while [ "$(lab_count_lines "$1" "$2")" -lt "$3" ]; do
    tenths=$((tenths - 1))
    [ "$tenths" -gt 0 ] || lab_fail "$1: fewer than $3 lines match '$2'"
    sleep 0.1
  done
}

# pair KIND [B's global options]: servers, A on h1 signed up, B on h2 signed
# in, linked (KIND local or relayed).
pair() {
  local kind=$1
  shift
  servers
  device a h1 "$LAB_DIR/root-a"
  device b h2 "$LAB_DIR/root-b" "$@"
  lab_send a signup "$email" "$password"
  expect a '^signup signup_success tag=1$'
  lab_send b signin "$email" "$password"
  expect b '^signin signin_success tag=1$'
  expect a "^connected $peer_id b Linux $kind "
  expect b "^connected $peer_id a Linux $kind "
}

# add NAME SIZE FILE-NAME: makes a file of SIZE random bytes, keeps a copy of
# it as $LAB_DIR/FILE-NAME.orig, adds it on device NAME and sets `added` to
# its id.
add() {
  local name=$1 size=$2 file=$3 before
  head -c "$size" /dev/urandom >"$LAB_DIR/$file"
  cp "$LAB_DIR/$file" "$LAB_DIR/$file.orig"
  before=$(lab_count_lines "$name" '^  id ')
  lab_send "$name" add "$LAB_DIR/$file"
  wait_for_count "$name" '^  id ' $((before + 1))
  added=$(grep -E '^  id ' "$(lab_log "$name")" | tail -n 1 | awk '{print $2}')
}

# same_bytes ORIGINAL COPY: the copy exists and holds the original's bytes.
same_bytes() {
  local tenths=50
  # The copy is in place when the finished line is out; the file system
  # needs no time, but a moved copy may be waited for.
  while [ ! -f "$2" ] && [ "$tenths" -gt 0 ]; do
    sleep 0.1
    tenths=$((tenths - 1))
  done
  cmp -s "$1" "$2" || lab_fail "$2 does not hold the bytes of $1"
}

# listed NAME LABEL ERE: lists LABEL on the device and waits for a row.
listed() {
  lab_send "$1" list "$2"
  expect "$1" "$3"
}

# The row of a file in a list: its short id, its name, remote or here.
row() { echo "^  ${1:0:8} +$2 +.* $3 "; }

# no_error NAME [ERE]: no Error line but those matching ERE.
no_error() {
  local allowed=${2:-^$}
  [ "$(grep -E '^E ' "$(lab_log "$1")" | grep -cvE -- "$allowed")" = 0 ] ||
    lab_fail "$1 logged unexpected errors: $(grep -E '^E ' "$(lab_log "$1")" | grep -vE -- "$allowed")"
}

# Every file the device lists under LABEL as here has a copy of the listed
# size at its listed path (relative to the account directory ROOT/default).
complete_copies() {
  local name=$1 label=$2 root=$3 line size path before
  before=$(lab_count_lines "$name" '^status syncing=')
  lab_send "$name" list "$label"
  lab_send "$name" status
  wait_for_count "$name" '^status syncing=' $((before + 1))
  while read -r line; do
    size=$(awk '{print $4}' <<<"$line")
    path=$(sed -E 's/^.* here +//' <<<"$line")
    [ -f "$root/default/$path" ] || lab_fail "$name lists $path as here, but it is missing"
    [ "$(stat -c %s "$root/default/$path")" = "$size" ] ||
      lab_fail "$name lists $path as here, but it is not whole"
  done < <(grep -E '^  [0-9A-F]{8} .* here ' "$(lab_log "$name")")
}

stop() {
  local name
  for name in "$@"; do lab_stop "$name" || lab_fail "$name ended with status $?"; done
}

stop_servers() {
  local name
  for name in relay auth; do
    lab_send "$name" quit
    lab_stop "$name" || lab_fail "the $name server ended with status $?"
  done
}

# Links end when a peer leaves: those lines are expected.
readonly link_errors='^E .*(closed|reset|Connection|connection|EOF)'

# The road of one change: a file added on A arrives on B whole.
road() {
  add a 300000 road.bin
  expect b '^METADATA$'
  expect b "^finished $added\$"
  [ "$(grep -nE "^(METADATA|finished $added)\$" "$(lab_log b)" | head -n 1 | cut -d: -f2)" = METADATA ] ||
    lab_fail "b reported the finished download before the metadata"
  same_bytes "$LAB_DIR/road.bin.orig" "$LAB_DIR/root-b/default/Inbox/road.bin"
  listed b Folder/Inbox "$(row "$added" road.bin here)"
}

# wait_for_partial DIR BYTES: a temporary file in DIR holds BYTES or more.
wait_for_partial() {
  local hundredths=6000 file
  while [ "$hundredths" -gt 0 ]; do
    for file in "$1"/*.tmp; do
      [ -f "$file" ] && [ "$(stat -c %s "$file" 2>/dev/null || echo 0)" -ge "$2" ] && return 0
    done
    sleep 0.01
    hundredths=$((hundredths - 1))
  done
  lab_fail "no file of $2 bytes or more arrived in $1"
}

# kill_during_transfer SIDE: SIDE (a or b) is killed while the 200 MiB file
# travels, then started again and signed in in the background.
kill_during_transfer() {
  local side=$1 again
  lab_create 2
  # Where the kernel has the token bucket, A's sending is slowed to 400
  # Mbit/s, so the kill lands well inside the transfer whatever the machine.
  lab_exec h1 tc qdisc add dev "$LAB_DEV" root tbf rate 400mbit burst 256kb latency 100ms \
    2>/dev/null || true
  pair local --auto-download $((big_bytes + 1))
  add a "$big_bytes" big.bin
  expect b "Receiving file id $added from a" 60
  wait_for_partial "$LAB_DIR/root-b/incoming" $((8 * 1024 * 1024))
  kill -KILL "$(lab_pid "$side")"
  lab_stop "$side" >/dev/null 2>&1 || true
  lab_expect_count b "^finished $added\$" 0
  again=${side}2
  if [ "$side" = b ]; then
    # Nothing that is not whole is ever listed as here.
    device "$again" h2 "$LAB_DIR/root-b" --auto-download $((big_bytes + 1))
    complete_copies "$again" Folder/Inbox "$LAB_DIR/root-b"
    lab_send "$again" signin-background "$email"
    expect "$again" "^connected $peer_id a Linux local "
    expect "$again" "^finished $added\$" 100
    same_bytes "$LAB_DIR/big.bin.orig" "$LAB_DIR/root-b/default/Inbox/big.bin"
    complete_copies "$again" Folder/Inbox "$LAB_DIR/root-b"
    stop "$again" a
  else
    device "$again" h1 "$LAB_DIR/root-a"
    lab_send "$again" signin-background "$email"
    expect b "^connected $peer_id ${again} Linux local " 30
    expect b "^finished $added\$" 100
    same_bytes "$LAB_DIR/big.bin.orig" "$LAB_DIR/root-b/default/Inbox/big.bin"
    complete_copies b Folder/Inbox "$LAB_DIR/root-b"
    stop "$again" b
  fi
}

lab_require_root
for program in "${LAB_HOST_PROGRAM:-}" "${LAB_AUTH_SERVER:-}" "${LAB_RELAY_SERVER:-}"; do
  [ -x "$program" ] || lab_fail "LAB_HOST_PROGRAM, LAB_AUTH_SERVER and LAB_RELAY_SERVER must" \
    "name the programs"
done

case "${1:-}" in
  metadata)
    lab_create 2
    pair local --auto-download 1000
    add a 5000 notes.txt
    expect b '^METADATA$'
    listed b Folder/Inbox "$(row "$added" notes.txt remote)"
    lab_send a tag Tag/Work "$added"
    wait_for_count b '^METADATA$' 2
    listed b Tag/Work "$(row "$added" notes.txt remote)"
    lab_send b labels "$added"
    expect b '^  Tag/Work$'
    lab_expect_count b '^finished ' 0
    no_error a "$link_errors"
    no_error b "$link_errors"
    stop b a
    ;;
  road)
    lab_create 2
    pair local --auto-download 1000000
    road
    # Above B's limit: listed, not fetched, until forced.
    add a 2000000 large.bin
    large=$added
    wait_for_count b '^METADATA$' 2
    listed b Folder/Inbox "$(row "$large" large.bin remote)"
    lab_send b status
    expect b '^status syncing='
    lab_expect_count b "^finished $large\$" 0
    lab_send b force-download "${large:0:8}"
    expect b "^requested force-download $large\$"
    expect b "^finished $large\$"
    same_bytes "$LAB_DIR/large.bin.orig" "$LAB_DIR/root-b/default/Inbox/large.bin"
    # A rename and a folder move on A move B's copy as well.
    first=$(grep -E '^finished ' "$(lab_log b)" | head -n 1 | awk '{print $2}')
    lab_send a rename "$first" renamed.bin
    wait_for_count b '^METADATA$' 3
    same_bytes "$LAB_DIR/road.bin.orig" "$LAB_DIR/root-b/default/Inbox/renamed.bin"
    lab_send a tag Folder/Work "$first"
    wait_for_count b '^METADATA$' 4
    same_bytes "$LAB_DIR/road.bin.orig" "$LAB_DIR/root-b/default/Work/renamed.bin"
    [ ! -e "$LAB_DIR/root-b/default/Inbox/renamed.bin" ] || lab_fail "b kept the copy in Inbox"
    listed b Folder/Work "$(row "$first" renamed.bin here)"
    no_error a "$link_errors"
    no_error b "$link_errors"
    stop b a
    ;;
  relay)
    lab_create 2 relay-only
    pair relayed --auto-download 1000000
    road
    lab_expect_count a ' local ' 0
    # Without a multicast route nothing joins the announcement group.
    no_error a "$link_errors|multicast group"
    no_error b "$link_errors|multicast group"
    stop b a
    ;;
  kill-receiver)
    kill_during_transfer b
    ;;
  kill-sender)
    kill_during_transfer a
    ;;
  *)
    lab_fail "usage: sync_test.sh metadata|road|relay|kill-receiver|kill-sender"
    ;;
esac
stop_servers
lab_finish
