#!/usr/bin/env bash
# held_lab.sh, the lab a program of another language holds: the names it
# prints are the lab's (namespaces, addresses, the servers listening there),
# and the lab goes whole at the end of its input, on TERM, and when the
# program holding it is killed outright.
source "$(dirname "$0")/lab.sh"
held_lab="$(dirname "$0")/held_lab.sh"
readonly held_lab

lab_require_root
lab_require_programs LAB_RELAY_SERVER LAB_AUTH_SERVER

# start ARGS...: the held lab as a coprocess; its names are read into
# `namespace_of` and `address_of`, its id into `held_id`.
declare -A namespace_of=() address_of=()
held_id=
start() {
  local word name namespace address
  namespace_of=() address_of=()
  coproc HELD { exec bash "$held_lab" "$@"; }
  while read -r -t 60 word name namespace address <&"${HELD[0]}"; do
    case "$word" in
      lab) held_id=$name ;;
      host)
        namespace_of[$name]=$namespace
        address_of[$name]=$address
        ;;
      ready) return 0 ;;
    esac
  done
  lab_fail "the held lab did not get ready"
}

# finished STATUS: the held lab ended with STATUS and left nothing behind.
finished() {
  local status
  # shellcheck disable=SC2153 # set by coproc
  wait "$HELD_PID" && status=0 || status=$?
  [ "$status" = "$1" ] || lab_fail "the held lab ended with $status, not $1"
  if ip netns list | grep -qF -- "-$held_id-"; then lab_fail "namespaces of lab $held_id are left"; fi
  if ls -d /etc/netns/*"-$held_id-"* >/dev/null 2>&1; then lab_fail "/etc/netns of lab $held_id is left"; fi
}

# The end of its input, with the servers: what it named is there, the
# servers listened and are stopped, their logs kept where asked.
logs=$(mktemp -d)
trap 'rm -rf "$logs"' EXIT
start 2 --servers --logs "$logs"
[ "${#namespace_of[@]}" = 3 ] || lab_fail "the held lab named ${#namespace_of[@]} hosts, not 3"
for host in h1 h2 server; do
  [ "${namespace_of[$host]}" = "trellis-lab-$held_id-$host" ] ||
    lab_fail "$host's namespace is '${namespace_of[$host]}'"
  ip -n "${namespace_of[$host]}" -4 addr show dev "$LAB_DEV" | grep -qF "inet ${address_of[$host]}/" ||
    lab_fail "$host has no address ${address_of[$host]}"
done
ip -n "${namespace_of[h1]}" route get "${address_of[server]}" >/dev/null ||
  lab_fail "h1 has no route to the server"
held_input=${HELD[1]}
exec {held_input}>&-
finished 0
for server in relay auth; do
  grep -qE ': listening on ' "$logs/$server.log" || lab_fail "no log of the $server server listening"
done

# TERM.
start 1
kill -TERM "$HELD_PID"
finished 143

# The program holding it killed outright: its end closes the input.
held_out=$(mktemp)
bash -c 'exec 3> >(exec bash "$1" 1 >"$2"); while :; do sleep 0.1; done' holder "$held_lab" "$held_out" &
holder=$!
for _ in $(seq 300); do grep -q '^ready$' "$held_out" && break; sleep 0.1; done
grep -q '^ready$' "$held_out" || lab_fail "the held lab of the holder did not get ready"
held_id=$(awk '$1 == "lab" {print $2}' "$held_out")
held_pid=${held_id%%-*}
kill -KILL "$holder"
wait "$holder" 2>/dev/null
for _ in $(seq 100); do [ -d "/proc/$held_pid" ] || break; sleep 0.1; done
[ ! -d "/proc/$held_pid" ] || lab_fail "the held lab outlived the program holding it"
if ip netns list | grep -qF -- "-$held_id-"; then lab_fail "namespaces of lab $held_id are left"; fi
rm -f "$held_out"
exit 0
