# sessions.sh: devices of one account as host program sessions in the lab, a
# bash library sourced (after lab.sh) by the tests that sync content between
# them. Each device is "trellis-host run" (tools/host/run.h) in a host
# namespace of its own; the test servers run in the server namespace.
#
#   source "$(dirname "$0")/lab.sh"
#   source "$(dirname "$0")/sessions.sh"
#   lab_create 2
#   pair local --auto-download 1000000     # A signed up on h1, B signed in on h2
#
# Functions:
#   server NAME PROGRAM ARGS...   a test server in the server namespace, waited for
#   servers                       the relay server ("relay") and the
#                                 authentication server ("auth")
#   stop_servers [NAME...]        ends the servers (default: relay auth) by
#                                 "quit"; fails unless each exits with 0
#   device NAME HOST ROOT [global options]
#                                 a session named NAME keeping its content
#                                 under ROOT and its credential in
#                                 ROOT.credential, waited for until "ready".
#                                 With SESSION_STDERR=apart, its standard error
#                                 (the library's log lines) goes to
#                                 $(stderr_log NAME) instead of $(lab_log NAME),
#                                 so the tables it prints stay whole
#   stderr_log NAME               where the session's log lines go
#   pair KIND [B's global options]
#                                 servers, A on h1 signed up, B on h2 signed
#                                 in, linked (KIND local or relayed)
#   add NAME SIZE FILE-NAME       adds a file of SIZE random bytes on NAME
#                                 (a copy kept as $LAB_DIR/FILE-NAME.orig);
#                                 sets `added` to its id
#   same_bytes ORIGINAL COPY      the copy exists and holds the original's bytes
#   listed NAME LABEL ERE         lists LABEL and waits for a row
#   row SHORT-ID NAME WHERE       the ERE of a file's row in a list
#   no_error NAME [ERE]           no Error line but those matching ERE
#   complete_copies NAME LABEL ROOT
#                                 every file NAME lists under LABEL as here
#                                 has a copy of the listed size
#   wait_for_partial DIR BYTES [SECONDS]
#                                 waits (default 60 s) until a temporary file
#                                 (*.tmp) in DIR holds BYTES or more; non-zero
#                                 when none does in time
#   stop NAME...                  ends the sessions; fails unless each exits with 0
# Variables: `email`, `password` (the account), `peer_id` (the ERE of a peer
# id), `link_errors` (the ERE of the Error lines of a link that ends).

# shellcheck disable=SC2034 # read by the tests that source this file
readonly email=user@example.com password=lab-password
readonly peer_id='[0-9A-F]{32}'
# Links end when a peer leaves: those lines are expected.
# shellcheck disable=SC2034
readonly link_errors='^E .*(closed|reset|Connection|connection|EOF)'
SESSION_STDERR=${SESSION_STDERR:-}

stderr_log() {
  if [ "$SESSION_STDERR" = apart ]; then echo "$LAB_DIR/$1-stderr.log"; else lab_log "$1"; fi
}

device() {
  local name=$1 host=$2 root=$3
  shift 3
  if [ "$SESSION_STDERR" = apart ]; then
    # shellcheck disable=SC2016 # expanded by that shell
    lab_start "$name" "$host" sh -c 'log=$1; shift; exec "$@" 2>>"$log"' sh "$(stderr_log "$name")" \
      "$LAB_HOST_PROGRAM" --root "$root" "$@" run --name "$name" --credential-file "$root.credential"
  else
    lab_start "$name" "$host" "$LAB_HOST_PROGRAM" --root "$root" "$@" run --name "$name" \
      --credential-file "$root.credential"
  fi
  lab_expect "$name" '^ready$'
}

pair() {
  local kind=$1
  shift
  lab_servers
  device a h1 "$LAB_DIR/root-a"
  device b h2 "$LAB_DIR/root-b" "$@"
  lab_send a signup "$email" "$password"
  lab_expect a '^signup signup_success tag=1$'
  lab_send b signin "$email" "$password"
  lab_expect b '^signin signin_success tag=1$'
  lab_expect a "^connected $peer_id b Linux $kind "
  lab_expect b "^connected $peer_id a Linux $kind "
}

add() {
  local name=$1 size=$2 file=$3 before
  head -c "$size" /dev/urandom >"$LAB_DIR/$file"
  cp "$LAB_DIR/$file" "$LAB_DIR/$file.orig"
  before=$(lab_count_lines "$name" '^  id ')
  lab_send "$name" add "$LAB_DIR/$file"
  lab_wait_for_count "$name" '^  id ' $((before + 1))
  # shellcheck disable=SC2034 # read by the caller
  added=$(grep -E '^  id ' "$(lab_log "$name")" | tail -n 1 | awk '{print $2}')
}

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

listed() {
  lab_send "$1" list "$2"
  lab_expect "$1" "$3"
}

row() { echo "^  ${1:0:8} +$2 +.* $3 "; }

no_error() {
  local allowed=${2:-^$} log
  log=$(stderr_log "$1")
  [ "$(grep -E '^E ' "$log" | grep -cvE -- "$allowed")" = 0 ] ||
    lab_fail "$1 logged unexpected errors: $(grep -E '^E ' "$log" | grep -vE -- "$allowed")"
}

complete_copies() {
  local name=$1 label=$2 root=$3 line size path before
  before=$(lab_count_lines "$name" '^status syncing=')
  lab_send "$name" list "$label"
  lab_send "$name" status
  lab_wait_for_count "$name" '^status syncing=' $((before + 1))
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

wait_for_partial() {
  local hundredths=$((${3:-60} * 100)) file
  while [ "$hundredths" -gt 0 ]; do
    for file in "$1"/*.tmp; do
      [ -f "$file" ] && [ "$(stat -c %s "$file" 2>/dev/null || echo 0)" -ge "$2" ] && return 0
    done
    sleep 0.01
    hundredths=$((hundredths - 1))
  done
  return 1
}
