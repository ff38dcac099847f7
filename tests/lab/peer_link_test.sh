#!/usr/bin/env bash
# Peer links between device processes in the lab.
#   link          h1 and h2 find each other, link up, exchange a message both
#                 ways, and the one left reports the other gone when it stops
#   simultaneous  both start at one moment, so each connects to the other
#                 while accepting the other's link: both keep the same one
# Each device is a lab driver; see lab.sh for the lab itself.
source "$(dirname "$0")/lab.sh"

readonly key=000102030405060708090A0B0C0D0E0F101112131415161718191A1B1C1D1E1F
readonly id1=A1A1A1A1A1A1A1A1A1A1A1A1A1A1A1A1
readonly id2=B2B2B2B2B2B2B2B2B2B2B2B2B2B2B2B2

# device NAME HOST ID [driver options]: a driver, waited for until it has started.
device() {
  local name=$1 host=$2 id=$3
  shift 3
  lab_start "$name" "$host" "$LAB_DRIVER" --lan-key "$key" --client-id "$id" --name "$name" "$@"
  lab_wait_for_line "$name" "^started $id\$" || lab_fail "$name did not start"
}

# linked NAME PEER-ID PEER-NAME: NAME has its link to the peer, announced once.
linked() {
  lab_wait_for_line "$1" "^connected $2 $3 local\$" || lab_fail "$1 did not link to $3"
  lab_wait_for_line "$1" "^welcome $2 internet=0 mobile=0\$" || lab_fail "$1 posted no welcome"
}

# A message each way over the link.
exchange() {
  lab_send a notify "$id2"
  lab_send b notify "$id1"
  lab_wait_for_line b "^message $id1 1001\$" || lab_fail "b got no message from a"
  lab_wait_for_line a "^message $id2 1001\$" || lab_fail "a got no message from b"
}

# Connection events that end with one link: connected, then any number of
# closed-and-connected pairs.
readonly one_link='^connected [^;]*;(closed [^;]*;connected [^;]*;)*$'

# The connection events of a device, one line.
connection_events() {
  grep -E '^(connected|closed) ' "$(lab_log "$1")" | tr '\n' ';'
}

lab_require_root
[ -x "${LAB_DRIVER:-}" ] || lab_fail "LAB_DRIVER is not set to the lab driver"

case "${1:-}" in
  link)
    lab_create 2
    device a h1 "$id1"
    device b h2 "$id2"
    linked a "$id2" b
    linked b "$id1" a
    exchange
    lab_stop b || lab_fail "b ended with status $?"
    lab_expect_count b "^closed $id1\$" 1
    lab_expect_count b "^goodbye $id1\$" 1
    lab_wait_for_line a "^closed $id2\$" || lab_fail "a did not report b gone"
    lab_expect_count a "^goodbye $id2\$" 1
    lab_expect_count a '^connected ' 1
    for name in a b; do lab_expect_count "$name" '^E ' 0; done
    lab_stop a || lab_fail "a ended with status $?"
    ;;
  simultaneous)
    lab_create 2
    device a h1 "$id1" --wait-for-go
    device b h2 "$id2" --wait-for-go
    lab_send a go
    lab_send b go
    linked a "$id2" b
    linked b "$id1" a
    # Each held two links for a moment: one closed unannounced, or replaced
    # before or after its welcome; either way both ends settle on the link
    # that a (the smaller id) opened, and stay there.
    for name in a b; do
      lab_wait_for_line "$name" '^announce pass 4 ' 30 || lab_fail "$name stopped announcing"
    done
    settled_a=$(connection_events a)
    settled_b=$(connection_events b)
    [[ $settled_a =~ $one_link ]] || lab_fail "a did not settle on one link: $settled_a"
    [[ $settled_b =~ $one_link ]] || lab_fail "b did not settle on one link: $settled_b"
    # At most the one replacement of a link welcomed just before the winner.
    [ "$(lab_count_lines a '^closed ')" -le 1 ] || lab_fail "a's links flapped: $settled_a"
    [ "$(lab_count_lines b '^closed ')" -le 1 ] || lab_fail "b's links flapped: $settled_b"
    exchange
    for name in a b; do
      lab_wait_for_line "$name" '^announce pass 5 ' 30 || lab_fail "$name stopped announcing"
    done
    [ "$(connection_events a)" = "$settled_a" ] || lab_fail "a's link changed: $(connection_events a)"
    [ "$(connection_events b)" = "$settled_b" ] || lab_fail "b's link changed: $(connection_events b)"
    # The kept link is the one a opened, at both ends.
    [[ $(grep '^link ' "$(lab_log a)" | tail -1) =~ ^link\ $id2\ Local\ Client-side\  ]] ||
      lab_fail "a kept another link: $(grep '^link ' "$(lab_log a)" | tail -1)"
    [[ $(grep '^link ' "$(lab_log b)" | tail -1) =~ ^link\ $id1\ Local\ Server-side\  ]] ||
      lab_fail "b kept another link: $(grep '^link ' "$(lab_log b)" | tail -1)"
    lab_stop a || lab_fail "a ended with status $?"
    lab_stop b || lab_fail "b ended with status $?"
    ;;
  *)
    lab_fail "usage: peer_link_test.sh link|simultaneous"
    ;;
esac
lab_finish
