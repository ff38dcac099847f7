# lab.sh: the network-namespace lab, a bash library sourced by lab tests.
#
# Everything of a test that crosses a network runs here, never in the
# machine's own network namespace: each device is its own process in its own
# namespace, the servers run in a namespace of their own, and nothing has a
# route out of the lab. It uses iproute2 only.
#
#   source "$(dirname "$0")/lab.sh"
#   lab_require_root                 # exit 77 (skip) unless root
#   lab_create 2                     # hosts h1, h2, plus the server namespace
#   lab_start a h1 "$LAB_DRIVER" --lan-key "$key"
#   lab_wait_for_line a '^discovered ' || lab_fail "a found no peer"
#   lab_stop a || lab_fail "a did not end cleanly"
#   lab_finish                       # tear down, check nothing is left, exit 0
#
# The layout made by `lab_create N [relay-only]`:
#   - a bridge "br0" in a namespace of its own (no address, no route);
#   - hosts h1..hN, each a namespace whose "eth0" (LAB_DEV) is a veth into the
#     bridge namespace; host i is $LAB_SUBNET.i/24 with a route
#     "224.0.0.0/4 dev eth0" for multicast; loopback up; no default route;
#   - the server namespace "server", $LAB_SUBNET.254/24 on the same bridge,
#     where tests start the test servers;
#   - /etc/netns/<namespace>/hosts for every host and the server: localhost
#     (127.0.0.1 and ::1) and LAB_AUTH_HOST (the default authentication server
#     host name of the build) at the server's address; resolv.conf points at
#     the namespace's own loopback, so a look-up never leaves the lab.
#   - relay-only: each host gets a /32 address with a route to the server only
#     and no multicast route, so no announcement and no host-to-host TCP
#     passes; only the server reaches the hosts.
# Namespace names carry a suffix unique to the creating process, since CTest
# runs tests in parallel. A lab whose script is killed with SIGKILL is removed
# within a second or two by a watcher lab_create starts; labs left even so (the
# watcher killed too) are removed by the next lab_create.
#
# Teardown runs on every exit of the sourcing script (normal end, failure,
# INT/TERM/HUP; lab_create installs the traps, replacing any the script had):
# it stops every process the lab started and whatever else runs in its
# namespaces, removes the namespaces, their /etc/netns entries and the log
# directory, and then checks `ip netns list`; a namespace left behind fails
# the test. When the script fails, the logs of its processes are printed
# first. Processes started here inherit the script's environment (the
# sanitizer options of CTest, say).
#
# Functions (a host is h1..hN or server):
#   lab_require_root            exits 77 with a message unless run as root
#   lab_create N [relay-only]   builds the lab and installs the teardown trap
#   lab_ns HOST                 prints the host's namespace name (also for
#                               "bridge", the bridge's)
#   lab_addr HOST               prints the host's address
#   lab_exec HOST CMD...        runs CMD in the host's namespace, in the foreground
#   lab_start NAME HOST CMD...  runs CMD in the host's namespace in the background
#                               (NAME: a word naming it in the other functions),
#                               stdout and stderr to $(lab_log NAME); its stdin
#                               is a pipe the lab holds open (closed by lab_stop,
#                               and by the kernel if the test dies)
#   lab_send NAME WORDS...      writes the words as one line to the process's stdin
#   lab_log NAME                prints the path of the process's log
#   lab_pid NAME                prints its process id
#   lab_wait_for_line NAME ERE [SECONDS]
#                               waits (default 20 s) until a line of the log
#                               matches the extended regular expression; fails
#                               at once when the process has ended without it
#   lab_expect NAME ERE [SECONDS]
#                               lab_wait_for_line, failing the test when the
#                               line does not come
#   lab_count_lines NAME ERE    prints how many lines of the log match
#   lab_wait_for_count NAME ERE N [SECONDS]
#                               waits until N or more lines of the log match,
#                               looking ten times a second, SECONDS x 10 times
#                               (default 20 s); fails the test otherwise
#   lab_expect_count NAME ERE N fails the test unless exactly N lines match
#   lab_stop NAME [SECONDS]     closes the process's stdin, waits (default 10 s),
#                               then TERM, then KILL; returns its exit status
#   lab_cut HOST OTHER          a blackhole route to OTHER inside HOST's namespace
#                               (one way: cut both ways for a symmetric cut); in
#                               the relay-only lab, a host's cut to the server
#                               replaces its one route, to the server
#   lab_heal HOST OTHER         removes that route (puts the host's route to the
#                               server back)
#   lab_fail MESSAGE            prints "FAIL: MESSAGE" and exits 1
#   lab_teardown                removes the lab now (also safe to call twice);
#                               non-zero when a namespace was left behind
#   lab_finish                  lab_teardown, then exit 0 (1 if it failed)
# The functions work with or without `set -e` in the sourcing script.
# Variables (read them, do not set them):
#   LAB_ID        unique suffix of this lab
#   LAB_DIR       directory of the logs (removed at teardown)
#   LAB_HOSTS     number of hosts
#   LAB_VARIANT   "lan" or "relay-only"
#   LAB_SUBNET    first three bytes of the lab network, e.g. 10.77.0
#   LAB_DEV       the host-side interface name, eth0
#   LAB_SERVER_ADDR  the server's address
# Set by the caller (CTest sets both):
#   LAB_AUTH_HOST the default authentication server host name of the build
#   LAB_DRIVER    the lab driver program (read by tests, not by this file)

LAB_SUBNET=10.77.0
LAB_DEV=eth0
LAB_SERVER_ADDR=$LAB_SUBNET.254
readonly _LAB_PREFIX=trellis-lab-
_LAB_LIBRARY=$(realpath "${BASH_SOURCE[0]}")
readonly _LAB_LIBRARY
# The one lock of every lab on the machine, taken around changes to
# namespaces and /etc/netns (iproute2 and /etc/netns are shared by all).
readonly _LAB_LOCK_PATH=/etc

LAB_ID=
LAB_DIR=
LAB_HOSTS=0
LAB_VARIANT=
declare -a _LAB_NAMESPACES=()
declare -A _LAB_PID=()
declare -A _LAB_STDIN=()
_LAB_TORN_DOWN=0

lab_fail() {
  echo "FAIL: $*" >&2
  exit 1
}

lab_require_root() {
  if [ "$(id -u)" != 0 ]; then
    echo "SKIP: the lab makes network namespaces, which needs root" >&2
    exit 77
  fi
}

# lab_require_programs NAME...: fails unless each environment variable NAME
# names an executable program.
lab_require_programs() {
  local name
  for name in "$@"; do
    [ -x "${!name:-}" ] || lab_fail "$name must name a program"
  done
}

_lab_locked() {
  local lock status
  exec {lock}<"$_LAB_LOCK_PATH"
  flock "$lock"
  "$@" && status=0 || status=$?
  exec {lock}<&-
  return $status
}

lab_ns() {
  case "$1" in
    server | bridge) echo "${_LAB_PREFIX}${LAB_ID}-$1" ;;
    h[0-9]*) echo "${_LAB_PREFIX}${LAB_ID}-$1" ;;
    *) lab_fail "no host '$1' in the lab" ;;
  esac
}

lab_addr() {
  case "$1" in
    server) echo "$LAB_SERVER_ADDR" ;;
    h[0-9]*) echo "$LAB_SUBNET.${1#h}" ;;
    *) lab_fail "no host '$1' in the lab" ;;
  esac
}

lab_exec() {
  local host=$1
  shift
  ip netns exec "$(lab_ns "$host")" "$@"
}

# Namespaces of labs whose creating process is gone.
_lab_sweep_stale() {
  local name pid
  for name in $(ip netns list | awk '{print $1}'); do
    [[ $name =~ ^${_LAB_PREFIX}([0-9]+)- ]] || continue
    pid=${BASH_REMATCH[1]}
    [ -d "/proc/$pid" ] && continue
    _lab_remove_namespace "$name"
  done
  rmdir /etc/netns 2>/dev/null || true
  for name in "${TMPDIR:-/tmp}/${_LAB_PREFIX}"*; do
    [[ $name =~ /${_LAB_PREFIX}([0-9]+)-[^/]*$ ]] || continue
    [ -d "/proc/${BASH_REMATCH[1]}" ] || rm -rf "$name"
  done
  return 0
}

_lab_add_namespace() {
  ip netns add "$1" || return 1
  _LAB_NAMESPACES+=("$1")
}

_lab_write_netns_files() {
  local ns=$1
  mkdir -p "/etc/netns/$ns" || return 1
  printf '127.0.0.1\tlocalhost\n::1\tlocalhost\n%s\t%s\n' "$LAB_SERVER_ADDR" "$LAB_AUTH_HOST" \
    >"/etc/netns/$ns/hosts" || return 1
  printf 'nameserver 127.0.0.1\n' >"/etc/netns/$ns/resolv.conf"
}

_lab_build() {
  local hosts=$1 variant=$2 bridge ns i addr
  _lab_sweep_stale
  # Every namespace is listed before it is configured, so a failure half-way
  # still removes it.
  bridge=$(lab_ns bridge)
  _lab_add_namespace "$bridge" || return 1
  ip -n "$bridge" link set lo up || return 1
  ip -n "$bridge" link add br0 type bridge || return 1
  ip -n "$bridge" link set br0 up || return 1
  for i in $(seq 1 "$hosts") server; do
    if [ "$i" = server ]; then ns=$(lab_ns server); else ns=$(lab_ns "h$i"); fi
    _lab_add_namespace "$ns" || return 1
    _lab_write_netns_files "$ns" || return 1
    ip -n "$ns" link set lo up || return 1
    # Made from inside the bridge namespace with the peer placed straight into
    # the host's: no interface ever appears in the machine's own namespace.
    ip -n "$bridge" link add "port-$i" type veth peer name "$LAB_DEV" netns "$ns" || return 1
    ip -n "$bridge" link set "port-$i" master br0 || return 1
    ip -n "$bridge" link set "port-$i" up || return 1
    ip -n "$ns" link set "$LAB_DEV" up || return 1
    if [ "$i" = server ]; then
      ip -n "$ns" addr add "$LAB_SERVER_ADDR/24" dev "$LAB_DEV" || return 1
    elif [ "$variant" = relay-only ]; then
      addr=$(lab_addr "h$i")
      ip -n "$ns" addr add "$addr/32" dev "$LAB_DEV" || return 1
      ip -n "$ns" route add "$LAB_SERVER_ADDR/32" dev "$LAB_DEV" || return 1
    else
      addr=$(lab_addr "h$i")
      ip -n "$ns" addr add "$addr/24" dev "$LAB_DEV" || return 1
      ip -n "$ns" route add 224.0.0.0/4 dev "$LAB_DEV" || return 1
    fi
  done
}

lab_create() {
  local hosts=${1:?lab_create needs a number of hosts} variant=${2:-lan}
  [ -n "$LAB_ID" ] && lab_fail "a lab already exists in this test"
  [ -n "${LAB_AUTH_HOST:-}" ] || lab_fail "LAB_AUTH_HOST is not set (CTest sets it from the build)"
  case "$variant" in lan | relay-only) ;; *) lab_fail "unknown lab variant '$variant'" ;; esac
  if ! [[ $hosts =~ ^[1-9][0-9]{0,2}$ ]] || [ "$hosts" -gt 200 ]; then
    lab_fail "bad number of hosts '$hosts' (1 to 200)"
  fi
  LAB_ID="$$-$RANDOM$RANDOM"
  # shellcheck disable=SC2034 # read by the tests
  LAB_HOSTS=$hosts LAB_VARIANT=$variant
  LAB_DIR=$(mktemp -d "${TMPDIR:-/tmp}/${_LAB_PREFIX}$$-XXXXXX") || lab_fail "no log directory"
  trap '_lab_on_exit' EXIT
  trap '_lab_on_signal 130' INT
  trap '_lab_on_signal 143' TERM
  trap '_lab_on_signal 129' HUP
  _lab_start_reaper || lab_fail "could not start the lab's watcher"
  _lab_locked _lab_build "$hosts" "$variant" || lab_fail "could not build the lab (see above)"
}

lab_log() { echo "$LAB_DIR/$1.log"; }

lab_send() {
  local name=$1 fd
  shift
  fd=${_LAB_STDIN[$name]:-}
  [ -n "$fd" ] || lab_fail "no input to $name"
  printf '%s\n' "$*" >&"$fd"
}
lab_pid() { echo "${_LAB_PID[$1]:?no process named $1}"; }

lab_start() {
  local name=$1 host=$2 ns fifo fd f
  shift 2
  [ -z "${_LAB_PID[$name]:-}" ] || lab_fail "a process named $name already runs"
  ns=$(lab_ns "$host") || exit 1
  fifo="$LAB_DIR/$name.stdin"
  mkfifo "$fifo" || lab_fail "no pipe for $name"
  (
    # Only the lab holds the write ends of the input pipes; a child holding
    # another process's would keep that one from seeing its input end.
    for f in "${_LAB_STDIN[@]}"; do eval "exec $f>&-"; done
    exec ip netns exec "$ns" "$@"
  ) <"$fifo" >"$(lab_log "$name")" 2>&1 &
  _LAB_PID[$name]=$!
  exec {fd}>"$fifo"
  _LAB_STDIN[$name]=$fd
  rm -f "$fifo"
}

# The process runs (an ended one that is not yet reaped does not count).
_lab_alive() {
  local stat
  kill -0 "$1" 2>/dev/null || return 1
  # Silenced first: the process may end between the two looks.
  read -r stat 2>/dev/null <"/proc/$1/stat" || return 1
  stat=${stat##*) }
  [ "${stat%% *}" != Z ]
}

lab_count_lines() {
  grep -cE -- "$2" "$(lab_log "$1")" 2>/dev/null || true
}

lab_wait_for_count() {
  local tenths=$((${4:-20} * 10))
  while [ "$(lab_count_lines "$1" "$2")" -lt "$3" ]; do
    tenths=$((tenths - 1))
    [ "$tenths" -gt 0 ] || lab_fail "$1: fewer than $3 lines match '$2'"
    sleep 0.1
  done
}

lab_expect_count() {
  local actual
  actual=$(lab_count_lines "$1" "$2")
  [ "$actual" = "$3" ] || lab_fail "$1: $actual lines match '$2', expected $3"
}

lab_wait_for_line() {
  local name=$1 pattern=$2 seconds=${3:-20} log pid deadline
  log=$(lab_log "$name")
  pid=$(lab_pid "$name")
  deadline=$(($(date +%s%N) + seconds * 1000000000))
  while :; do
    grep -qE -- "$pattern" "$log" 2>/dev/null && return 0
    if ! _lab_alive "$pid"; then
      grep -qE -- "$pattern" "$log" 2>/dev/null && return 0
      echo "lab: $name ended without a line matching '$pattern'" >&2
      return 1
    fi
    if [ "$(date +%s%N)" -ge "$deadline" ]; then
      echo "lab: no line matching '$pattern' from $name within ${seconds}s" >&2
      return 1
    fi
    sleep 0.1
  done
}

lab_expect() {
  lab_wait_for_line "$1" "$2" "${3:-20}" || lab_fail "$1: no line matching '$2'"
}

lab_stop() {
  local name=$1 seconds=${2:-10} pid fd status signal tenths
  pid=$(lab_pid "$name") || return 1
  fd=${_LAB_STDIN[$name]:-}
  if [ -n "$fd" ]; then
    eval "exec $fd>&-"
    unset "_LAB_STDIN[$name]"
  fi
  # First the end of its input, then TERM, then KILL.
  for signal in "" TERM KILL; do
    if [ -n "$signal" ]; then
      echo "lab: $name still runs; sending $signal" >&2
      kill -"$signal" "$pid" 2>/dev/null || true
    fi
    tenths=$((seconds * 10))
    while _lab_alive "$pid" && [ "$tenths" -gt 0 ]; do
      sleep 0.1
      tenths=$((tenths - 1))
    done
    _lab_alive "$pid" || break
  done
  wait "$pid" 2>/dev/null && status=0 || status=$?
  unset "_LAB_PID[$name]"
  return $status
}

# lab_server NAME PROGRAM ARGS...: a test server in the server namespace,
# waited for until it listens.
lab_server() {
  local name=$1
  shift
  lab_start "$name" server "$@"
  lab_wait_for_line "$name" ': listening on ' || lab_fail "the $name server did not start"
}

# lab_servers: the relay server (named relay, port 30003) and the
# authentication server (auth, port 30002, naming that relay server), from
# LAB_RELAY_SERVER and LAB_AUTH_SERVER.
lab_servers() {
  lab_server relay "$LAB_RELAY_SERVER" --listen "$LAB_SERVER_ADDR:30003"
  lab_server auth "$LAB_AUTH_SERVER" --listen "$LAB_SERVER_ADDR:30002" --relay "$LAB_SERVER_ADDR:30003"
}

# lab_stop_servers [NAME...]: asks each server (relay and auth by default) to
# quit and fails unless it ends with status 0.
lab_stop_servers() {
  local name
  [ $# -gt 0 ] || set -- relay auth
  for name in "$@"; do
    lab_send "$name" quit
    lab_stop "$name" || lab_fail "the $name server ended with status $?"
  done
}

# In the relay-only lab a host's one route is the one to the server: a cut
# puts a blackhole in its place and a heal puts it back.
_lab_host_route_to_server() {
  [ "$LAB_VARIANT" = relay-only ] && [ "$1" != server ] && [ "$2" = server ]
}

lab_cut() {
  if _lab_host_route_to_server "$1" "$2"; then
    ip -n "$(lab_ns "$1")" route replace blackhole "$LAB_SERVER_ADDR/32"
  else
    ip -n "$(lab_ns "$1")" route add blackhole "$(lab_addr "$2")/32"
  fi
}

lab_heal() {
  if _lab_host_route_to_server "$1" "$2"; then
    ip -n "$(lab_ns "$1")" route replace "$LAB_SERVER_ADDR/32" dev "$LAB_DEV"
  else
    ip -n "$(lab_ns "$1")" route del blackhole "$(lab_addr "$2")/32"
  fi
}

# One namespace, with whatever still runs inside (a child a test started
# would keep the namespace alive after its name is gone) and its /etc/netns.
_lab_remove_namespace() {
  local -a pids
  mapfile -t pids < <(ip netns pids "$1" 2>/dev/null)
  [ ${#pids[@]} -eq 0 ] || kill -KILL "${pids[@]}" 2>/dev/null || true
  ip netns del "$1" 2>/dev/null || true
  rm -rf "/etc/netns/$1"
}

_lab_remove_namespaces() {
  local ns
  for ns in "${_LAB_NAMESPACES[@]}"; do _lab_remove_namespace "$ns"; done
  rmdir /etc/netns 2>/dev/null || true
  return 0
}

# The start time of a process (clock ticks since boot), which tells it from
# a later process given the same id.
_lab_start_time() {
  local stat
  read -r stat 2>/dev/null <"/proc/$1/stat" || return 1
  stat=${stat##*) }
  # shellcheck disable=SC2086 # the fields after the command name
  set -- $stat
  echo "${20}"
}

# What no trap sees (SIGKILL of the script, or of its process group by a test
# runner's time-out) is seen by a watcher in a session of its own, holding
# none of the script's files: once the creating shell has ended, it removes
# every namespace of this lab and the log directory. After a normal teardown
# it finds nothing and ends.
_lab_start_reaper() {
  local started
  started=$(_lab_start_time $$) || return 1
  # shellcheck disable=SC2016 # expanded by the watcher
  setsid bash -c '
    for fd in /proc/$$/fd/*; do
      fd=${fd##*/}
      [ "$fd" -gt 2 ] 2>/dev/null && eval "exec $fd>&-"
    done
    source "$1"
    LAB_ID=$4
    while [ "$(_lab_start_time "$2")" = "$3" ]; do sleep 1; done
    _lab_reap() {
      local name
      for name in $(ip netns list | awk "{print \$1}"); do
        [[ $name == "${_LAB_PREFIX}${LAB_ID}-"* ]] && _lab_remove_namespace "$name"
      done
      rmdir /etc/netns 2>/dev/null || true
    }
    _lab_locked _lab_reap
    rm -rf "$5"' "lab-reaper-$LAB_ID" "$_LAB_LIBRARY" $$ "$started" "$LAB_ID" "$LAB_DIR" \
    </dev/null >/dev/null 2>&1 &
}

# Namespaces of this lab still listed.
_lab_leftovers() {
  ip netns list | awk '{print $1}' | grep -F -- "${_LAB_PREFIX}${LAB_ID}-"
}

lab_teardown() {
  _lab_teardown
}

# With "dump", the logs of the processes are printed before they go.
_lab_teardown() {
  local name leftovers
  [ -n "$LAB_ID" ] || return 0
  [ "$_LAB_TORN_DOWN" = 1 ] && return 0
  _LAB_TORN_DOWN=1
  for name in "${!_LAB_PID[@]}"; do lab_stop "$name" 2 2>/dev/null || true; done
  [ "${1:-}" = dump ] && _lab_dump_logs
  _lab_locked _lab_remove_namespaces
  rm -rf "$LAB_DIR"
  leftovers=$(_lab_leftovers) || true
  if [ -n "$leftovers" ]; then
    echo "lab: namespaces left behind: ${leftovers//$'\n'/ }" >&2
    return 1
  fi
  return 0
}

_lab_dump_logs() {
  local log
  for log in "$LAB_DIR"/*.log; do
    [ -e "$log" ] || continue
    echo "----- log of $(basename "$log" .log)" >&2
    cat "$log" >&2
  done
}

_lab_on_exit() {
  local status=$?
  trap - EXIT INT TERM HUP
  if [ "$status" != 0 ]; then
    _lab_teardown dump || status=1
  else
    _lab_teardown || status=1
  fi
  exit "$status"
}

_lab_on_signal() {
  echo "lab: interrupted" >&2
  exit "$1"
}

lab_finish() {
  lab_teardown || lab_fail "the lab left namespaces behind"
  exit 0
}
