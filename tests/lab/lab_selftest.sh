#!/usr/bin/env bash
# The lab library itself (lab.sh), for one variant: lan or relay-only.
# Routes and addresses are checked by route look-ups (`ip route get` sends
# nothing), names by the namespaces' hosts files; then processes, cut and
# heal, and that teardown leaves nothing behind, also after a signal or after
# a lab killed outright.
source "$(dirname "$0")/lab.sh"
lab_library="$(dirname "$0")/lab.sh"
readonly lab_library
readonly variant=${1:-lan}

# reachable HOST ADDRESS / unreachable HOST ADDRESS: a route look-up inside
# the host's namespace.
reachable() {
  ip -n "$(lab_ns "$1")" route get "$2" >/dev/null 2>&1 ||
    lab_fail "$1 has no route to $2: $(ip -n "$(lab_ns "$1")" route 2>&1)"
}
unreachable() {
  if ip -n "$(lab_ns "$1")" route get "$2" >/dev/null 2>&1; then
    lab_fail "$1 has a route to $2: $(ip -n "$(lab_ns "$1")" route get "$2" 2>&1)"
  fi
}

# A lab made by another script, which is then stopped by `signal` (with
# "and-watcher", the lab's watcher is killed first); prints the script's exit
# status, the lab's id and the process id of a sleeper it started in h1.
lab_in_child() {
  local signal=$1 watcher=${2:-} out child
  out=$(mktemp)
  bash -c 'source "$1"; lab_create 1; lab_start sleeper h1 sleep 1000
           echo "$LAB_ID $(lab_pid sleeper)" >"$2"; while :; do sleep 0.1; done' \
    child "$lab_library" "$out" </dev/null >/dev/null 2>&1 &
  child=$!
  # Making a lab waits for the machine's one lab lock: on a busy machine that
  # takes a while. A child that never got ready is stopped, never left.
  for _ in $(seq 600); do [ -s "$out" ] && break; sleep 0.1; done
  if ! [ -s "$out" ]; then
    kill -TERM "$child"
    wait "$child"
    lab_fail "the child lab did not start"
  fi
  if [ "$watcher" = and-watcher ]; then
    pkill -KILL -f -- "lab-reaper-$(cut -d' ' -f1 "$out") " ||
      lab_fail "the child lab has no watcher"
  fi
  kill -"$signal" "$child"
  wait "$child"
  echo "$? $(cat "$out")"
  rm -f "$out"
}

# The process has ended (a killed orphan may take a moment to be reaped).
gone() {
  for _ in $(seq 50); do kill -0 "$1" 2>/dev/null || return 0; sleep 0.1; done
  return 1
}

# No namespace, hosts file or process of the lab with this id is left.
nothing_left_of() {
  local id=$1 pid=$2
  if ip netns list | grep -qF -- "-$id-"; then lab_fail "namespaces of lab $id are left"; fi
  if ls -d /etc/netns/*"-$id-"* >/dev/null 2>&1; then lab_fail "/etc/netns of lab $id is left"; fi
  gone "$pid" || lab_fail "a process of lab $id still runs"
}

lab_require_root

# A lab ended by TERM removes itself.
read -r status id pid < <(lab_in_child TERM)
[ "$status" = 143 ] || lab_fail "a lab stopped by TERM exited with $status"
nothing_left_of "$id" "$pid"
# A lab killed outright is removed by its watcher.
read -r status id pid < <(lab_in_child KILL)
for _ in $(seq 50); do ip netns list | grep -qF -- "-$id-" || break; sleep 0.1; done
nothing_left_of "$id" "$pid"
# One whose watcher was killed too is removed by the next lab_create, on any
# machine state: here it is this test's own.
read -r status stale_id stale_pid < <(lab_in_child KILL and-watcher)
ip netns list | grep -qF -- "-$stale_id-" || lab_fail "the killed lab was not there to remove"

lab_create 2 "$variant"
nothing_left_of "$stale_id" "$stale_pid"
for host in h1 h2 server bridge; do
  ip netns list | grep -qx -- "$(lab_ns "$host").*" || lab_fail "no namespace for $host"
done
[ -z "$(ip -n "$(lab_ns bridge)" -4 addr show scope global)" ] || lab_fail "the bridge namespace has an address"

h1=$(lab_addr h1)
h2=$(lab_addr h2)
server=$(lab_addr server)
for host in h1 h2; do
  reachable "$host" "$server"
  unreachable "$host" 192.0.2.1 # nothing routes out of the lab
done
reachable server "$h1"
unreachable server 192.0.2.1
if [ "$variant" = relay-only ]; then
  ip -n "$(lab_ns h1)" -4 addr show dev "$LAB_DEV" | grep -q "inet $h1/32 " || lab_fail "h1 is not a /32"
  unreachable h1 "$h2"
  unreachable h2 "$h1"
  unreachable h1 224.0.0.100
  lab_cut h1 server
  unreachable h1 "$server"
  lab_heal h1 server
  reachable h1 "$server"
else
  reachable h1 "$h2"
  reachable h2 "$h1"
  [ "$(ip -n "$(lab_ns h1)" route get 224.0.0.100 | grep -o "dev [a-z0-9]*")" = "dev $LAB_DEV" ] ||
    lab_fail "multicast does not leave h1 through $LAB_DEV"
  lab_cut h1 h2
  unreachable h1 "$h2"
  reachable h2 "$h1"
  lab_heal h1 h2
  reachable h1 "$h2"
fi

# Names: the build's authentication host is the lab server, localhost is
# loopback, in the devices' namespaces and the server's.
for host in h1 h2 server; do
  answer=$(lab_exec "$host" getent ahostsv4 "$LAB_AUTH_HOST" | awk 'NR == 1 {print $1}')
  [ "$answer" = "$server" ] || lab_fail "$LAB_AUTH_HOST is '$answer' in $host"
  answer=$(lab_exec "$host" getent ahostsv4 localhost | awk 'NR == 1 {print $1}')
  [ "$answer" = 127.0.0.1 ] || lab_fail "localhost is '$answer' in $host"
done

# Processes: the end of input reaches them, the exit status comes back, one
# that ignores its input is stopped by TERM, and one that lab_wait_for_line
# waits on fails the wait as soon as it ends.
lab_start reader h1 bash -c 'echo "ready in $(ip -4 -o addr show dev eth0 | awk "{print \$4}")"
                            read -r line || echo "input ended"; exit 3'
lab_wait_for_line reader '^ready in ' || lab_fail "reader did not start"
lab_stop reader
status=$?
[ "$status" = 3 ] || lab_fail "reader ended with $status, not 3"
[ "$(lab_count_lines reader '^input ended$')" = 1 ] || lab_fail "reader saw no end of input"
lab_start sleeper h2 sleep 1000
lab_stop sleeper 1
status=$?
[ "$status" = 143 ] || lab_fail "sleeper ended with $status, not 143"
lab_start quitter h2 true
if lab_wait_for_line quitter '^never$' 60; then lab_fail "a line that never came was found"; fi

# What still runs at teardown ends with the lab, also a process that left
# the lab's bookkeeping (started in a namespace by hand).
lab_start forgotten server sleep 1000
forgotten=$(lab_pid forgotten)
stray=$(lab_exec h1 bash -c 'sleep 1000 </dev/null >/dev/null 2>&1 & echo $!')
log_dir=$LAB_DIR
lab_teardown || lab_fail "teardown left namespaces"
nothing_left_of "$LAB_ID" "$forgotten"
gone "$stray" || lab_fail "a stray process of the lab still runs"
[ ! -e "$log_dir" ] || lab_fail "the log directory is left"
lab_finish
