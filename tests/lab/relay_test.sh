#!/usr/bin/env bash
# A relayed peer link in the relay-only lab: the hosts reach the server
# namespace only, so no announcement and no direct connection passes. Both
# devices sign in to the test authentication server of one account, get
# their control connections to the test relay server, and link through it.
source "$(dirname "$0")/lab.sh"

readonly key=000102030405060708090A0B0C0D0E0F101112131415161718191A1B1C1D1E1F
readonly id1=A1A1A1A1A1A1A1A1A1A1A1A1A1A1A1A1
readonly id2=B2B2B2B2B2B2B2B2B2B2B2B2B2B2B2B2
readonly email=lab@example.com password=lab-password

# device NAME HOST ID [driver options]: a driver, waited for until it has signed in.
device() {
  local name=$1 host=$2 id=$3
  shift 3
  lab_start "$name" "$host" "$LAB_DRIVER" --lan-key "$key" --client-id "$id" --name "$name" "$@"
  lab_wait_for_line "$name" '^signed in$' || lab_fail "$name did not sign in"
}

lab_require_root
lab_require_programs LAB_DRIVER LAB_AUTH_SERVER LAB_RELAY_SERVER

lab_create 2 relay-only
lab_server relay "$LAB_RELAY_SERVER" --listen "$LAB_SERVER_ADDR:30003"
lab_server auth "$LAB_AUTH_SERVER" --listen "$LAB_SERVER_ADDR:30002" --relay "$LAB_SERVER_ADDR:30003"
device a h1 "$id1" --signup "$email" "$password"
device b h2 "$id2" --signin "$email" "$password"

lab_wait_for_line a "^connected $id2 b relayed\$" || lab_fail "a did not link to b"
lab_wait_for_line b "^connected $id1 a relayed\$" || lab_fail "b did not link to a"
lab_wait_for_line a "^welcome $id2 internet=1 mobile=0\$" || lab_fail "a posted no welcome"
lab_wait_for_line b "^welcome $id1 internet=1 mobile=0\$" || lab_fail "b posted no welcome"
lab_send a notify "$id2"
lab_send b notify "$id1"
lab_wait_for_line b "^message $id1 1001\$" || lab_fail "b got no message from a"
lab_wait_for_line a "^message $id2 1001\$" || lab_fail "a got no message from b"
for name in a b; do
  lab_expect_count "$name" '^discovered ' 0
  lab_expect_count "$name" '^connected ' 1
  lab_expect_count "$name" ' local$' 0
done

# b signs out: a hears of it once, from the link or from the server.
lab_stop b || lab_fail "b ended with status $?"
lab_expect_count b "^closed $id1\$" 1
lab_wait_for_line a "^closed $id2\$" || lab_fail "a did not report b gone"
# Time for the other of the two news (link or server) to arrive.
sleep 1
lab_expect_count a "^closed $id2\$" 1
lab_expect_count a "^goodbye $id2\$" 1
lab_stop a || lab_fail "a ended with status $?"
for name in relay auth; do
  lab_send "$name" quit
  lab_stop "$name" || lab_fail "the $name server ended with status $?"
done
lab_finish
