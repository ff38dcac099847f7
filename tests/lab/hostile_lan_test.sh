#!/usr/bin/env bash
# Two devices of one account on a hostile LAN, in the lab. A (h1) and B (h2)
# sync 200 files while:
#   - h3, which has no key, opens 1,000 TCP connections to A's listener from
#     16 addresses of its own and sends nothing on them;
#   - h3 also captures B's announcements and sends them again to A, from 5
#     addresses that are not B's and from its own;
#   - h4, which holds the LAN key, keeps connecting to A and sends a ping
#     every 2 s, never its handshake.
# Every file arrives with its bytes, A's descriptors stay under 200, A holds
# an established local link to B within 15 s of the start of the attack and
# keeps it, and h4's links are closed 10 s after they came up.
source "$(dirname "$0")/lab.sh"
source "$(dirname "$0")/sessions.sh"

SESSION_STDERR=apart
readonly files=200 fd_limit=200 connect_seconds=15
readonly hostile_program=${LAB_HOSTILE_HOST:?LAB_HOSTILE_HOST names the hostile program}

lab_require_root
lab_require_programs LAB_HOST_PROGRAM LAB_AUTH_SERVER LAB_RELAY_SERVER LAB_HOSTILE_HOST
lab_create 4

# h3's addresses: 16 for the flood, 5 more for the replays.
flood_sources=()
for i in $(seq 100 115); do
  lab_exec h3 ip addr add "$LAB_SUBNET.$i/24" dev "$LAB_DEV"
  flood_sources+=("$LAB_SUBNET.$i")
done
replay_sources=("$(lab_addr h3)")
for i in $(seq 120 124); do
  lab_exec h3 ip addr add "$LAB_SUBNET.$i/24" dev "$LAB_DEV"
  replay_sources+=("$LAB_SUBNET.$i")
done
a_addr=$(lab_addr h1)

lab_servers
device a h1 "$LAB_DIR/root-a"
lab_send a signup "$email" "$password"
lab_expect a '^signup signup_success tag=1$'
lan_key=$(tail -c 64 "$LAB_DIR/root-a.credential")
[ ${#lan_key} = 64 ] || lab_fail "no credential for A"

# A's descriptors, sampled every 0.2 s while the attack runs.
a_pid=$(pgrep -f -- "--root $LAB_DIR/root-a run" | head -n 1)
[ -n "$a_pid" ] || lab_fail "no process for A"
(
  while kill -0 "$a_pid" 2>/dev/null; do
    ls "/proc/$a_pid/fd" 2>/dev/null | wc -l
    sleep 0.2
  done
) >"$LAB_DIR/a-fds" &
sampler=$!

start=$(date +%s.%N)
lab_start flood h3 "$hostile_program" flood "$a_addr" 30001 1000 "${flood_sources[@]}"
lab_start replay h3 "$hostile_program" replay "$a_addr" 90 "${replay_sources[@]}"
lab_start pinger h4 "$hostile_program" pinger "$a_addr" 30001 "$lan_key" 90
device b h2 "$LAB_DIR/root-b" --auto-download 1000000
lab_send b signin "$email" "$password"
lab_expect b '^signin signin_success tag=1$'
lab_expect a "^connected $peer_id b Linux local " "$connect_seconds"
connected=$(date +%s.%N)
awk -v s="$start" -v c="$connected" 'BEGIN { exit !(c - s <= 15) }' ||
  lab_fail "A linked to B only $(awk -v s="$start" -v c="$connected" 'BEGIN { print c - s }') s after the start"
lab_wait_for_line flood '^flood opened 300$' 30 || lab_fail "the flood did not get going"

# 200 files of up to 20 KiB, added on A, fetched by B.
# Adding moves a file into the content folder: the originals stay apart.
mkdir -p "$LAB_DIR/files" "$LAB_DIR/originals"
for i in $(seq -w 1 "$files"); do
  head -c $((1 + RANDOM % 20480)) /dev/urandom >"$LAB_DIR/originals/f-$i"
done
cp "$LAB_DIR"/originals/* "$LAB_DIR/files/"
for file in "$LAB_DIR"/files/*; do lab_send a add "$file"; done
lab_wait_for_count a '^  id [0-9A-F]{32}$' "$files" 60
lab_wait_for_count b '^finished [0-9A-F]{32}$' "$files" 90
for file in "$LAB_DIR"/originals/*; do
  same_bytes "$file" "$LAB_DIR/root-b/default/Inbox/${file##*/}"
done
lab_wait_for_line flood '^flood done ' 60 || lab_fail "the flood did not end"
lab_wait_for_line pinger '^closed after ' 30 || lab_fail "A kept the pinging link open"

# A kept its local link to B all along (a relayed link may come first and
# give way to it).
lab_expect_count a "^connected $peer_id b Linux local " 1
for side in a b; do
  closes=$(awk '/^connected .* local / { up = 1 } up && /^closed / { n++ } END { print n + 0 }' \
    "$(lab_log "$side")")
  [ "$closes" = 0 ] || lab_fail "$side lost its local link $closes times"
done
kill "$sampler" 2>/dev/null || true
wait "$sampler" 2>/dev/null || true
max_fds=$(sort -n "$LAB_DIR/a-fds" | tail -n 1)
echo "hostile_lan_test: A's descriptors peaked at $max_fds (limit $fd_limit)"
[ -n "$max_fds" ] && [ "$max_fds" -lt "$fd_limit" ] || lab_fail "A held $max_fds descriptors"
# No pinging link outlived its 10 s (a little more for the ping that shows
# the close); while the flood ran, A closed some sooner to make room, since
# they never sent an Init. One went at its deadline.
deadline_closes=0
while read -r _ _ seconds; do
  awk -v t="$seconds" 'BEGIN { exit !(t <= 13) }' ||
    lab_fail "a pinging link closed only after $seconds s"
  if awk -v t="$seconds" 'BEGIN { exit !(t >= 9) }'; then deadline_closes=$((deadline_closes + 1)); fi
done < <(grep -E '^closed after ' "$(lab_log pinger)")
[ "$deadline_closes" -ge 1 ] || lab_fail "no pinging link was closed at its deadline"
grep -q 'No welcome within 10 seconds of connecting' "$(stderr_log a)" ||
  lab_fail "A logged no closed handshake"

lab_stop flood >/dev/null 2>&1 || true
lab_stop replay >/dev/null 2>&1 || true
lab_stop pinger >/dev/null 2>&1 || true
grep -E '^replayed ' "$(lab_log replay)" || true
stop b a
lab_stop_servers
lab_finish
