#!/usr/bin/env bash
# LAN discovery between device processes in the lab.
#   same-key    h1 and h2 share a LAN key and find each other; h3 has another
#               key and is neither found nor finds anyone, without a log line
#   no-key      devices with the all-zero LAN key do not start discovery
#   relay-only  h1 and h2 share a key but have no network in common
# Each device is a lab driver; see lab.sh for the lab itself.
source "$(dirname "$0")/lab.sh"

readonly key=000102030405060708090A0B0C0D0E0F101112131415161718191A1B1C1D1E1F
readonly other_key=F0E0D0C0B0A090807060504030201000F1E1D1C1B1A191817161514131211100
readonly zero_key=0000000000000000000000000000000000000000000000000000000000000000
readonly id1=A1A1A1A1A1A1A1A1A1A1A1A1A1A1A1A1
readonly id2=B2B2B2B2B2B2B2B2B2B2B2B2B2B2B2B2
readonly id3=C3C3C3C3C3C3C3C3C3C3C3C3C3C3C3C3

# device NAME HOST KEY ID: a driver, waited for until it has started.
device() {
  lab_start "$1" "$2" "$LAB_DRIVER" --lan-key "$3" --client-id "$4"
  lab_wait_for_line "$1" "^started $4\$" || lab_fail "$1 did not start"
}

# Every device ends on the end of its input with status 0 (under the
# sanitizers that includes the leak check).
stop_all() {
  local name
  for name in "$@"; do lab_stop "$name" || lab_fail "$name ended with status $?"; done
}

lab_require_root
[ -x "${LAB_DRIVER:-}" ] || lab_fail "LAB_DRIVER is not set to the lab driver"

case "${1:-}" in
  same-key)
    lab_create 3
    device a h1 "$key" "$id1"
    device b h2 "$key" "$id2"
    device c h3 "$other_key" "$id3"
    lab_wait_for_line a "^discovered $id2 $(lab_addr h2) 30001\$" || lab_fail "a did not find b"
    lab_wait_for_line b "^discovered $id1 $(lab_addr h1) 30001\$" || lab_fail "b did not find a"
    # By the third pass of each, every device has had two passes of the
    # others' announcements.
    for name in a b c; do
      lab_wait_for_line "$name" '^announce pass 3 ' 30 || lab_fail "$name stopped announcing"
    done
    lab_expect_count a "^announce pass 1 .*$(lab_addr h1)/255\.255\.255\.0" 1
    lab_expect_count a '^announce pass 1 .*127\.0\.0\.1/255\.0\.0\.0' 1
    lab_expect_count a '^discovered ' 1
    lab_expect_count b '^discovered ' 1
    lab_expect_count c '^discovered ' 0
    for name in a b c; do lab_expect_count "$name" '^E ' 0; done
    stop_all a b c
    ;;
  no-key)
    lab_create 3
    device z1 h1 "$zero_key" "$id1"
    device z2 h2 "$zero_key" "$id2"
    # A device with a key, as the clock: its second pass comes 3 s after its
    # start, when the others would have had theirs.
    device n h3 "$key" "$id3"
    lab_wait_for_line n '^announce pass 2 ' || lab_fail "n stopped announcing"
    for name in z1 z2; do
      lab_expect_count "$name" '^E LAN discovery not started: no LAN key$' 1
      lab_expect_count "$name" '^E TCP listener not started: no LAN key$' 1
      lab_expect_count "$name" '^E ' 2
      lab_expect_count "$name" '^announce pass ' 0
      lab_expect_count "$name" '^discovered ' 0
      lab_expect_count "$name" 'Multicast socket listening' 0
    done
    lab_expect_count n '^discovered ' 0
    stop_all z1 z2 n
    ;;
  relay-only)
    lab_create 2 relay-only
    device a h1 "$key" "$id1"
    device b h2 "$key" "$id2"
    for name in a b; do
      lab_wait_for_line "$name" '^announce pass 3 ' 30 || lab_fail "$name stopped announcing"
      # A /32 is no network: the loopback broadcast is all that is sent.
      lab_expect_count "$name" '^announce pass [0-9]+ 127\.0\.0\.1/255\.0\.0\.0$' 3
      lab_expect_count "$name" '^discovered ' 0
      # Without a multicast route the join fails; discovery goes on.
      lab_expect_count "$name" '^E Error joining multicast group: ' 1
      lab_expect_count "$name" '^E ' 1
    done
    stop_all a b
    ;;
  *)
    lab_fail "usage: discovery_test.sh same-key|no-key|relay-only"
    ;;
esac
lab_finish
