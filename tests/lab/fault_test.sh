#!/usr/bin/env bash
# Faults in the middle of a sync, in the lab: A (h1) holds a few hundred
# small files and a few large ones, all tagged Tag/Sync; B (h2) signs in and
# fetches them (its automatic-download limit is above them all) while A's
# sending is slowed, so every fault lands while transfers are under way.
#   link-cuts         the LAN link between the devices is cut and healed
#                     three times, the last cut longer than a link's
#                     10-second time-out
#   link-cuts-relay   the same in the relay-only lab, by cutting A's route to
#                     the relay server, then B's, then both
#   restart-device    B is killed (SIGKILL) and started again on the same
#                     root, then A likewise; each signs in again in the
#                     background with its credential file
#   restart-relay     in the relay-only lab the relay server is killed and
#                     started again, then stopped and started again
# After each fault, whatever B lists as here is whole: its copy has the
# listed size and the bytes A was given. A restarted device, before it signs
# in, also has nothing in its content folder that no row names and no
# temporary file at all. In the end both devices list the
# same rows, all here, with byte-identical copies, nothing else in their
# content folders and no temporary file left, and every process that was not
# killed on purpose ends with status 0 and no sanitizer report.
source "$(dirname "$0")/lab.sh"
source "$(dirname "$0")/sessions.sh"

SESSION_STDERR=apart
readonly label=Tag/Sync
readonly small_files=300 large_mib=(3 5 7)
# B fetches everything it hears of.
readonly auto_download=$((64 * 1024 * 1024))
# A's sending rate: about 20 MiB take some 10 s, so the faults below land
# inside the sync.
readonly send_rate=16mbit
# Bounded waits, in seconds.
readonly converge_seconds=90 progress_seconds=40 reconnect_seconds=60

declare -A expected_sha=() expected_size=()
total=0

# make_files DIR: the files of the sync, with their sizes and digests noted.
make_files() {
  local dir=$1 i size name
  mkdir -p "$dir"
  # Sizes from a printed seed, so a failing run can be made again.
  local seed=${FAULT_SEED:-$((RANDOM * 32768 + RANDOM))}
  echo "fault_test: file sizes from seed $seed"
  RANDOM=$seed
  for i in $(seq -w 1 "$small_files"); do
    size=$((1 + RANDOM % 48 * 1024 + RANDOM % 1024))
    head -c "$size" /dev/urandom >"$dir/small-$i"
  done
  i=0
  for size in "${large_mib[@]}"; do
    i=$((i + 1))
    head -c $((size * 1024 * 1024 + RANDOM)) /dev/urandom >"$dir/large-$i"
  done
  while read -r sha name; do
    name=${name##*/}
    expected_sha[$name]=$sha
    expected_size[$name]=$(stat -c %s "$dir/$name")
  done < <(sha256sum "$dir"/*)
  total=${#expected_sha[@]}
}

# The line "add" prints with the new file's id.
readonly id_line='^  id [0-9A-F]{32}$'

# add_files NAME DIR: adds every file of DIR on the device, one by one, then
# tags them all.
add_files() {
  local name=$1 dir=$2 file before
  local -a ids
  before=$(lab_count_lines "$name" "$id_line")
  for file in "$dir"/*; do lab_send "$name" add "$file"; done
  lab_wait_for_count "$name" "$id_line" $((before + total)) 60
  mapfile -t ids < <(grep -E "$id_line" "$(lab_log "$name")" | tail -n "$total" | awk '{print $2}')
  before=$(lab_count_lines "$name" '^status syncing=')
  lab_send "$name" tag "$label" "${ids[@]}"
  lab_send "$name" status
  lab_wait_for_count "$name" '^status syncing=' $((before + 1)) 60
}

# start_sync KIND: the servers, A signed up with the files, B signed in and
# linked to it (KIND local or relayed).
start_sync() {
  local kind=$1
  lab_exec h1 tc qdisc add dev "$LAB_DEV" root tbf rate "$send_rate" burst 32kb latency 400ms ||
    lab_fail "could not slow h1's link"
  lab_servers
  make_files "$LAB_DIR/files"
  device a h1 "$LAB_DIR/root-a"
  device b h2 "$LAB_DIR/root-b" --auto-download "$auto_download"
  lab_send a signup "$email" "$password"
  lab_expect a '^signup signup_success tag=1$'
  add_files a "$LAB_DIR/files"
  lab_send b signin "$email" "$password"
  lab_expect b '^signin signin_success tag=1$'
  lab_expect a "^connected $peer_id b Linux $kind " 30
  lab_expect b "^connected $peer_id a Linux $kind " 30
}

finished_count() { lab_count_lines "$1" '^finished '; }

# snapshot NAME: lists the device's files of the label into
# $LAB_DIR/NAME.rows, one "short-id name bytes where path" line per file,
# sorted by name.
snapshot() {
  local name=$1 before log
  log=$(lab_log "$name")
  before=$(lab_count_lines "$name" '^status syncing=')
  lab_send "$name" list "$label"
  lab_send "$name" status
  lab_wait_for_count "$name" '^status syncing=' $((before + 1)) 30
  # The table stands between the two status lines; the rows' names carry
  # no extension, so the extension column is empty.
  awk -v n="$before" '/^status syncing=/ { seen++; next }
    seen == n && /^  [0-9A-F]/ && length($1) == 8 && $1 ~ /^[0-9A-F]+$/ {
      print $1, $2, $3, $6, ($6 == "here" ? $7 : "-")
    }' "$log" | sort -k2,2 >"$LAB_DIR/$name.rows"
}

# check_copies NAME ROOT: every row of the device's last snapshot names a
# file A was given, with its size, and every row listed as here has a copy
# of that size holding the bytes A was given. Prints the problems; non-zero
# when there are any.
check_copies() {
  local name=$1 root=$2 id file bytes where path sha problems=0
  local -a paths=()
  while read -r id file bytes where path; do
    if [ -z "${expected_sha[$file]:-}" ]; then
      echo "$name lists $file ($id), which A was never given"
      problems=1
      continue
    fi
    [ "$bytes" = "${expected_size[$file]}" ] || {
      echo "$name lists $file with $bytes bytes, A was given ${expected_size[$file]}"
      problems=1
    }
    [ "$where" = here ] || continue
    if [ ! -f "$root/default/$path" ]; then
      echo "$name lists $file as here at $path, but nothing is there"
      problems=1
    elif [ "$(stat -c %s "$root/default/$path")" != "${expected_size[$file]}" ]; then
      echo "$name lists $file as here, but $path has $(stat -c %s "$root/default/$path") bytes"
      problems=1
    else
      paths+=("$root/default/$path")
    fi
  done <"$LAB_DIR/$name.rows"
  if [ ${#paths[@]} -gt 0 ]; then
    while read -r sha path; do
      file=$(awk -v p="${path#"$root"/default/}" '$5 == p { print $2 }' "$LAB_DIR/$name.rows")
      [ "$sha" = "${expected_sha[$file]}" ] || {
        echo "$name lists $file as here, but $path holds other bytes"
        problems=1
      }
    done < <(sha256sum "${paths[@]}")
  fi
  return $problems
}

# settled NAME ROOT: nothing is in transfer and nothing stray is left: no
# temporary file, and no file in the content folder that no row lists as
# here. Prints the problems; non-zero when there are any.
settled() {
  local name=$1 root=$2 problems=0 strays temps
  temps=$(find "$root/incoming" "$root/tmp" -maxdepth 1 -type f 2>/dev/null)
  [ -z "$temps" ] || {
    echo "$name left temporary files: $temps"
    problems=1
  }
  strays=$(comm -23 <(cd "$root/default" && find . -type f ! -name '.trellis*' | sed 's|^\./||' | sort) \
    <(awk '$4 == "here" { print $5 }' "$LAB_DIR/$name.rows" | sort))
  [ -z "$strays" ] || {
    echo "$name holds files no row lists as here: $strays"
    problems=1
  }
  return $problems
}

# whole NAME ROOT: a snapshot whose copies pass check_copies, or the test fails.
whole() {
  snapshot "$1"
  local problems
  problems=$(check_copies "$1" "$2") || lab_fail "after a fault: $problems"
}

# restarted NAME ROOT: a device just started again, before it signs in: its
# copies are whole and nothing stray or temporary is left.
restarted() {
  snapshot "$1"
  local problems
  problems=$(check_copies "$1" "$2" && settled "$1" "$2") ||
    lab_fail "$1 after its restart: $problems"
}

# converge NAME-A ROOT-A NAME-B ROOT-B: waits until both list every file as
# here with the same rows and whole copies, and nothing stray is left; else
# fails with what differs.
converge() {
  local a=$1 root_a=$2 b=$3 root_b=$4 deadline problems
  deadline=$((SECONDS + converge_seconds))
  while :; do
    snapshot "$a"
    snapshot "$b"
    # A copy that is not whole fails at once; the rest may still be on
    # its way (a second copy of a file requested twice, say).
    problems=$(check_copies "$a" "$root_a" && check_copies "$b" "$root_b") ||
      lab_fail "while converging: $problems"
    problems=$(
      for name in "$a" "$b"; do
        n=$(awk '$4 == "here"' "$LAB_DIR/$name.rows" | wc -l)
        [ "$n" = "$total" ] || echo "$name holds $n of the $total files"
      done
      diff <(cut -d' ' -f1-4 "$LAB_DIR/$a.rows") <(cut -d' ' -f1-4 "$LAB_DIR/$b.rows") >/dev/null ||
        echo "the rows differ"
      settled "$a" "$root_a"
      settled "$b" "$root_b"
    )
    [ -z "$problems" ] && return 0
    if [ "$SECONDS" -ge "$deadline" ]; then
      echo "rows of $a (<) and $b (>) that differ:" >&2
      diff <(cut -d' ' -f1-4 "$LAB_DIR/$a.rows") <(cut -d' ' -f1-4 "$LAB_DIR/$b.rows") | head -n 40 >&2
      lab_fail "no convergence within ${converge_seconds}s: $problems"
    fi
    sleep 1
  done
}

# progress NAME: waits until the device reports one more finished download
# (or already holds every file).
progress() {
  local name=$1 before deadline
  before=$(finished_count "$name")
  deadline=$((SECONDS + progress_seconds))
  while [ "$(finished_count "$name")" -le "$before" ]; do
    if [ "$SECONDS" -ge "$deadline" ]; then
      snapshot "$name"
      [ "$(awk '$4 == "here"' "$LAB_DIR/$name.rows" | wc -l)" = "$total" ] && return 0
      lab_fail "$name made no progress within ${progress_seconds}s"
    fi
    sleep 0.1
  done
}

# cut_for SECONDS PAIRS...: cuts each HOST:OTHER, waits, heals them.
cut_for() {
  local seconds=$1 pair
  shift
  echo "fault_test: cutting $* for ${seconds}s after $(finished_count b) finished downloads on b"
  for pair in "$@"; do lab_cut "${pair%%:*}" "${pair##*:}" || lab_fail "could not cut $pair"; done
  sleep "$seconds"
  for pair in "$@"; do lab_heal "${pair%%:*}" "${pair##*:}" || lab_fail "could not heal $pair"; done
}

# kill_device NAME RECEIVER: SIGKILL, and the process reaped.
kill_device() {
  echo "fault_test: killing $1 after $(finished_count "$2") finished downloads on $2"
  kill -KILL "$(lab_pid "$1")"
  lab_stop "$1" >/dev/null 2>&1 || true
}

# No process that was not killed on purpose reported a sanitizer finding.
no_sanitizer_reports() {
  local found
  found=$(grep -lE 'ERROR: (Address|Leak)Sanitizer|runtime error:|UndefinedBehaviorSanitizer' \
    "$LAB_DIR"/*.log 2>/dev/null) || true
  [ -z "$found" ] || lab_fail "sanitizer reports in: $found"
}

# link_cuts KIND CUTS...: three cuts, of 3 s, 5 s and 12 s, while B fetches;
# each CUTS word is the space-separated HOST:OTHER list of one cut.
link_cuts() {
  local kind=$1 seconds
  shift
  start_sync "$kind"
  lab_wait_for_count b '^finished ' 20 60
  for seconds in 3 5 12; do
    # The long cut lands in a large file (a small one is below 64 KiB), so
    # the link is busy and its 10-second time-out ends it; the small files
    # mostly come first. Without one under way in time, it lands anyway.
    if [ "$seconds" -gt 10 ]; then wait_for_partial "$LAB_DIR/root-b/incoming" 65536 30 || true; fi
    # shellcheck disable=SC2086 # one word per HOST:OTHER
    cut_for "$seconds" $1
    shift
    whole b "$LAB_DIR/root-b"
    progress b
  done
  converge a "$LAB_DIR/root-a" b "$LAB_DIR/root-b"
  stop b a
}

lab_require_root
lab_require_programs LAB_HOST_PROGRAM LAB_AUTH_SERVER LAB_RELAY_SERVER

case "${1:-}" in
  link-cuts)
    lab_create 2
    link_cuts local "h1:h2 h2:h1" "h1:h2 h2:h1" "h1:h2 h2:h1"
    lab_stop_servers
    ;;
  link-cuts-relay)
    lab_create 2 relay-only
    link_cuts relayed "h1:server" "h2:server" "h1:server h2:server"
    lab_stop_servers
    ;;
  restart-device)
    lab_create 2
    start_sync local
    # B goes in the middle of the small files, with a window of requests
    # under way.
    lab_wait_for_count b '^finished ' 100 60
    kill_device b b
    device b2 h2 "$LAB_DIR/root-b" --auto-download "$auto_download"
    restarted b2 "$LAB_DIR/root-b"
    lab_send b2 signin-background "$email"
    lab_expect b2 "^connected $peer_id a Linux local " "$reconnect_seconds"
    progress b2
    whole b2 "$LAB_DIR/root-b"
    # Then A, the source, while it sends a large file (a small one is below
    # 64 KiB).
    wait_for_partial "$LAB_DIR/root-b/incoming" $((512 * 1024)) || lab_fail "no transfer under way on b2"
    kill_device a b2
    device a2 h1 "$LAB_DIR/root-a"
    restarted a2 "$LAB_DIR/root-a"
    lab_send a2 signin-background "$email"
    lab_expect b2 "^connected $peer_id a2 Linux local " "$reconnect_seconds"
    converge a2 "$LAB_DIR/root-a" b2 "$LAB_DIR/root-b"
    stop b2 a2
    lab_stop_servers
    ;;
  restart-relay)
    lab_create 2 relay-only
    start_sync relayed
    lab_wait_for_count b '^finished ' 20 60
    # Killed outright first, then stopped properly; each time started again
    # on the same address, where the authentication server sends the devices.
    for round in 2 3; do
      connections=$(lab_count_lines b '^connected ')
      if [ "$round" = 2 ]; then
        echo "fault_test: killing the relay server"
        kill -KILL "$(lab_pid relay)"
        lab_stop relay >/dev/null 2>&1 || true
      else
        echo "fault_test: stopping the relay server"
        lab_stop_servers relay2
      fi
      sleep 2
      lab_server "relay$round" "$LAB_RELAY_SERVER" --listen "$LAB_SERVER_ADDR:30003"
      lab_wait_for_count b '^connected ' $((connections + 1)) "$reconnect_seconds"
      whole b "$LAB_DIR/root-b"
      progress b
    done
    converge a "$LAB_DIR/root-a" b "$LAB_DIR/root-b"
    stop b a
    lab_stop_servers relay3 auth
    ;;
  *)
    lab_fail "usage: fault_test.sh link-cuts|link-cuts-relay|restart-device|restart-relay"
    ;;
esac
no_sanitizer_reports
lab_finish
