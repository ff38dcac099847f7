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
source "$(dirname "$0")/sessions.sh"

readonly big_bytes=$((200 * 1024 * 1024))

# The road of one change: a file added on A arrives on B whole.
road() {
  add a 300000 road.bin
  lab_expect b '^METADATA$'
  lab_expect b "^finished $added\$"
  [ "$(grep -nE "^(METADATA|finished $added)\$" "$(lab_log b)" | head -n 1 | cut -d: -f2)" = METADATA ] ||
    lab_fail "b reported the finished download before the metadata"
  same_bytes "$LAB_DIR/road.bin.orig" "$LAB_DIR/root-b/default/Inbox/road.bin"
  listed b Folder/Inbox "$(row "$added" road.bin here)"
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
  lab_expect b "Receiving file id $added from a" 60
  wait_for_partial "$LAB_DIR/root-b/incoming" $((8 * 1024 * 1024)) ||
    lab_fail "no file of 8 MiB or more arrived in $LAB_DIR/root-b/incoming"
  kill -KILL "$(lab_pid "$side")"
  lab_stop "$side" >/dev/null 2>&1 || true
  lab_expect_count b "^finished $added\$" 0
  again=${side}2
  if [ "$side" = b ]; then
    # Nothing that is not whole is ever listed as here.
    device "$again" h2 "$LAB_DIR/root-b" --auto-download $((big_bytes + 1))
    complete_copies "$again" Folder/Inbox "$LAB_DIR/root-b"
    lab_send "$again" signin-background "$email"
    lab_expect "$again" "^connected $peer_id a Linux local "
    lab_expect "$again" "^finished $added\$" 100
    same_bytes "$LAB_DIR/big.bin.orig" "$LAB_DIR/root-b/default/Inbox/big.bin"
    complete_copies "$again" Folder/Inbox "$LAB_DIR/root-b"
    stop "$again" a
  else
    device "$again" h1 "$LAB_DIR/root-a"
    lab_send "$again" signin-background "$email"
    lab_expect b "^connected $peer_id ${again} Linux local " 30
    lab_expect b "^finished $added\$" 100
    same_bytes "$LAB_DIR/big.bin.orig" "$LAB_DIR/root-b/default/Inbox/big.bin"
    complete_copies b Folder/Inbox "$LAB_DIR/root-b"
    stop "$again" b
  fi
}

lab_require_root
lab_require_programs LAB_HOST_PROGRAM LAB_AUTH_SERVER LAB_RELAY_SERVER

case "${1:-}" in
  metadata)
    lab_create 2
    pair local --auto-download 1000
    add a 5000 notes.txt
    lab_expect b '^METADATA$'
    listed b Folder/Inbox "$(row "$added" notes.txt remote)"
    lab_send a tag Tag/Work "$added"
    lab_wait_for_count b '^METADATA$' 2
    listed b Tag/Work "$(row "$added" notes.txt remote)"
    lab_send b labels "$added"
    lab_expect b '^  Tag/Work$'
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
    lab_wait_for_count b '^METADATA$' 2
    listed b Folder/Inbox "$(row "$large" large.bin remote)"
    lab_send b status
    lab_expect b '^status syncing='
    lab_expect_count b "^finished $large\$" 0
    lab_send b force-download "${large:0:8}"
    lab_expect b "^requested force-download $large\$"
    lab_expect b "^finished $large\$"
    same_bytes "$LAB_DIR/large.bin.orig" "$LAB_DIR/root-b/default/Inbox/large.bin"
    # A rename and a folder move on A move B's copy as well.
    first=$(grep -E '^finished ' "$(lab_log b)" | head -n 1 | awk '{print $2}')
    lab_send a rename "$first" renamed.bin
    lab_wait_for_count b '^METADATA$' 3
    same_bytes "$LAB_DIR/road.bin.orig" "$LAB_DIR/root-b/default/Inbox/renamed.bin"
    lab_send a tag Folder/Work "$first"
    lab_wait_for_count b '^METADATA$' 4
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
lab_stop_servers
lab_finish
