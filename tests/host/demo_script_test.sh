#!/usr/bin/env bash
# The main job's scripts refuse a user's slips before they install, build or
# write anything:
#
#   demo_script_test.sh checks SOURCE_DIR
#       scripts/demo's arguments, its DIR check (a user's file in DIR is never
#       touched) and its lock (one demo per checkout; a dead demo's lock is
#       free again), through --preflight, which builds nothing; the same DIR
#       check in scripts/demo-devices.
#   demo_script_test.sh fallback SOURCE_DIR   (root; exit 77 without it)
#       where a network namespace can be made but not entered, and for a user
#       without root, scripts/demo-devices says why in one line and runs the
#       single-device demo; the probe's namespace is gone afterwards. Without
#       root and sudo, missing packages are named in one line.
#
# LAB_HOST_PROGRAM names trellis-host (CTest sets it).
set -uo pipefail
mode=${1:?checks or fallback}
source_dir=${2:?the source directory}
readonly mode source_dir

fail() {
  echo "FAIL: $*" >&2
  exit 1
}

work=$(mktemp -d "${TMPDIR:-/tmp}/trellis-demo-script-test-XXXXXX") || fail "no temporary directory"
holder=
cleanup() {
  [ -z "$holder" ] || kill "$holder" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT

# run NAME COMMAND...: runs the command with its output in $work/NAME.out and
# its status in `status`.
status=
run() {
  local name=$1
  shift
  "$@" >"$work/$name.out" 2>&1 && status=0 || status=$?
}
# expect_line NAME TEXT: the output holds the line TEXT.
expect_line() {
  grep -qxF -- "$2" "$work/$1.out" || fail "$1: no line '$2' in: $(cat "$work/$1.out")"
}
expect_status() {
  [ "$status" = "$2" ] || fail "$1: status $status instead of $2: $(cat "$work/$1.out")"
}

# A checkout of the scripts alone: scripts/demo's lock lies in its build/.
checkout=$work/checkout
mkdir -p "$checkout/scripts"
cp "$source_dir/scripts/demo" "$source_dir/scripts/demo-devices" "$checkout/scripts/"
# The packages are there (CI ran scripts/setup); the missing-package check
# has a case of its own.
cat >"$checkout/scripts/setup" <<'EOF'
#!/bin/sh
[ "$*" = "--demo --missing" ] && echo "${FAKE_MISSING:-}"
EOF
chmod +x "$checkout/scripts/setup"
demo=$checkout/scripts/demo

case "$mode" in
  checks)
    run help "$demo" --help
    expect_status help 0
    grep -q '^usage: scripts/demo \[DIR\]' "$work/help.out" || fail "no usage: $(cat "$work/help.out")"
    [ ! -e "$work/--help" ] || fail "--help was taken for a directory"
    for arguments in "a b" "--frobnicate"; do
      # shellcheck disable=SC2086 # two words
      run usage "$demo" --preflight $arguments
      expect_status usage 2
    done

    # A user's file in DIR: refused before anything else, and left alone.
    user=$work/user
    mkdir -p "$user/new-files"
    printf 'my photo' >"$user/new-files/beach.jpg"
    printf 'a file' >"$work/plain-file"
    before=$(cd "$work" && find user plain-file -printf '%p %s %T@\n' | sort)
    for target in "$user" "$work/plain-file"; do
      run not-empty "$demo" --preflight "$target"
      expect_status not-empty 2
      expect_line not-empty "setup: $target is not empty; give a new or empty directory"
      run devices-not-empty env LAB_HOST_PROGRAM="$LAB_HOST_PROGRAM" "$checkout/scripts/demo-devices" "$target"
      expect_status devices-not-empty 2
      expect_line devices-not-empty "lab: $target is not empty; give a new or empty directory"
    done
    # The logs directory scripts/demo made does not make DIR foreign, a
    # user's file beside it does.
    run prepared env LAB_HOST_PROGRAM="$LAB_HOST_PROGRAM" DEMO_PREPARED_DIR="$user" \
      "$checkout/scripts/demo-devices" "$user"
    expect_status prepared 2
    after=$(cd "$work" && find user plain-file -printf '%p %s %T@\n' | sort)
    [ "$before" = "$after" ] || fail "the user's files changed: $before / $after"
    [ "$(cat "$user/new-files/beach.jpg")" = "my photo" ] || fail "beach.jpg was overwritten"
    [ ! -e "$checkout/build" ] || fail "a refused demo made $checkout/build"

    # A new or an empty DIR passes, and the preflight writes nothing there.
    mkdir "$work/empty"
    for target in "$work/empty" "$work/new"; do
      run fresh "$demo" --preflight "$target"
      expect_status fresh 0
      expect_line fresh "setup: preflight passed for $target"
    done
    if [ -n "$(ls -A "$work/empty")" ] || [ -e "$work/new" ]; then fail "the preflight wrote into DIR"; fi

    # The lock: a running demo (here a process that holds it the way a demo
    # does, its pid in the file) keeps a second one out; once it is gone the
    # lock is free.
    lock=$checkout/build/demo.lock
    bash -c 'exec 9>>"$1"; flock 9; echo $$ >"$1"; exec sleep 60' lock-holder "$lock" &
    holder=$!
    for _ in $(seq 100); do
      [ "$(cat "$lock" 2>/dev/null)" = "$holder" ] && break
      sleep 0.05
    done
    run locked "$demo" --preflight
    expect_status locked 1
    expect_line locked "setup: another demo is running in this checkout (pid $holder)"
    kill "$holder"
    wait "$holder" 2>/dev/null
    holder=
    run unlocked "$demo" --preflight
    expect_status unlocked 0
    expect_line unlocked "setup: preflight passed"
    [ "$(cat "$lock")" != "" ] || fail "the lock names no process"
    echo "demo script checks: ok"
    ;;

  fallback)
    if [ "$(id -u)" != 0 ]; then
      echo "SKIP: making and entering network namespaces needs root" >&2
      exit 77
    fi
    [ -x "${LAB_HOST_PROGRAM:-}" ] || fail "LAB_HOST_PROGRAM must name trellis-host"
    # The user without root below runs the scripts from here.
    chmod 755 "$work"
    # An ip whose "netns exec" fails the way it does where / cannot be made
    # a slave mount; everything else goes to the real one.
    real_ip=$(command -v ip) || fail "no ip"
    mkdir "$work/shim"
    cat >"$work/shim/ip" <<EOF
#!/bin/sh
if [ "\$1" = netns ] && [ "\$2" = exec ]; then
  echo 'mount --make-rslave / failed: Invalid argument' >&2
  exit 1
fi
exec "$real_ip" "\$@"
EOF
    chmod +x "$work/shim/ip"
    PATH="$work/shim:$PATH" LAB_HOST_PROGRAM="$LAB_HOST_PROGRAM" \
      "$checkout/scripts/demo-devices" "$work/no-entry" >"$work/no-entry.out" 2>&1 &
    pid=$!
    wait "$pid" && status=0 || status=$?
    expect_status no-entry 0
    expect_line no-entry "lab: no network namespace can be made and entered here (ip netns exec: mount --make-rslave / failed: Invalid argument); running the single-device demo instead (no network needed)"
    [ -d "$work/no-entry/single-device/demo" ] || fail "the single-device demo did not run"
    grep -q 'mount --make-rslave' "$work/no-entry/logs/lab.log" || fail "the cause is not in the log"
    if ip netns list | grep -q "^trellis-lab-$pid-probe"; then fail "the probe's namespace was left"; fi

    # A user without root.
    mkdir "$work/user"
    chown nobody "$work/user"
    setpriv --reuid=nobody --regid=nogroup --clear-groups test -x "$LAB_HOST_PROGRAM" ||
      fail "the user nobody cannot run $LAB_HOST_PROGRAM (the build tree must be readable)"
    run no-root setpriv --reuid=nobody --regid=nogroup --clear-groups \
      env LAB_HOST_PROGRAM="$LAB_HOST_PROGRAM" "$checkout/scripts/demo-devices" "$work/user/run"
    expect_status no-root 0
    expect_line no-root "lab: not running as root, and the two-device demo needs root to make network namespaces; running the single-device demo instead (no network needed)"
    [ -d "$work/user/run/single-device/demo" ] || fail "the single-device demo did not run"

    # Missing packages, no root and no sudo: one line, nothing installed.
    if command -v sudo >/dev/null; then
      echo "sudo is installed: the case without it is left out"
    else
      chown -R nobody "$checkout"
      run missing setpriv --reuid=nobody --regid=nogroup --clear-groups \
        env FAKE_MISSING="libfoo-dev libbar-dev" "$demo" --preflight
      expect_status missing 1
      expect_line missing "setup: the demo needs these packages, which are missing: libfoo-dev libbar-dev; run scripts/setup once as root, then scripts/demo again"
      [ "$(wc -l <"$work/missing.out")" = 1 ] || fail "more than one line: $(cat "$work/missing.out")"
      # scripts/setup itself, with every package missing.
      mkdir "$work/no-dpkg"
      printf '#!/bin/sh\nexit 1\n' >"$work/no-dpkg/dpkg-query"
      chmod +x "$work/no-dpkg/dpkg-query"
      run setup setpriv --reuid=nobody --regid=nogroup --clear-groups \
        env PATH="$work/no-dpkg:$PATH" "$source_dir/scripts/setup" --demo
      expect_status setup 1
      grep -qE '^scripts/setup: missing packages: build-essential .*iproute2; run scripts/setup once as root to install them$' \
        "$work/setup.out" || fail "setup: $(cat "$work/setup.out")"
    fi
    echo "demo fallback: ok"
    ;;
  *) fail "unknown mode $mode" ;;
esac
