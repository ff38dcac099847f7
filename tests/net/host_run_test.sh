#!/bin/sh
# The host program's session mode without any network: the callbacks and
# trellis_init come first, content commands work inside the session, a
# credential that is not one is refused by the library with tag -1 and is
# never printed, and the end of a session is "quit" or the end of the input.
# Arguments: the host program, a scratch directory.
set -eu
host=$1
root=$2
rm -rf "$root"
mkdir -p "$root/in"
printf 'hello' >"$root/in/a.txt"
# Not a credential: 127 digits.
bad=0123456789ABCDEF0123456789ABCDEF0123456789ABCDEF0123456789ABCDEF0123456789ABCDEF0123456789ABCDEF0123456789ABCDEF0123456789ABCDE
printf '%s\n' "$bad" >"$root/credential"

# The outcome arrives from the network thread: "quit" waits until it is out.
waitfor() {
  tries=0
  until grep -qxE -- "$1" "$root/out"; do
    tries=$((tries + 1))
    [ "$tries" -lt 200 ] || break
    sleep 0.1
  done
}
{
  printf '%s\n' "add $root/in/a.txt" 'list "Folder/Inbox"' '# a comment' '' \
    'signin-background Someone@Example.com' 'user-active' 'nonsense'
  waitfor 'signin .*'
  printf '%s\n' 'quit' 'list Folder/Inbox'
} | "$host" --root "$root/r" run --name dev1 --credential-file "$root/credential" \
  >"$root/out" 2>"$root/err"

expect() { grep -qxE -- "$1" "$root/out" || { echo "no line '$1' in:"; cat "$root/out" "$root/err"; exit 1; }; }
expect 'ready'
expect '  id [0-9A-F]{32}'
expect 'requested signin-background'
expect 'signin signin_error_authentication_denied tag=-1'
expect 'requested user-active'
[ "$(head -n 1 "$root/out")" = ready ]
# The list after "quit" never ran (an unlabelled file is listed nowhere).
[ "$(grep -cx '  (none)' "$root/out")" = 1 ]
grep -q 'unknown command in a session: nonsense' "$root/err"
grep -qx 'V net event queue started' "$root/err"
if grep -q "$bad" "$root/out" "$root/err"; then echo "the credential was printed"; exit 1; fi
if grep -q 'credential kept' "$root/out"; then exit 1; fi

# Without a credential a background sign-in is not even requested; the end
# of the input ends the session.
printf 'signin-background a@b.c\n' | "$host" --root "$root/r" run >"$root/out" 2>"$root/err"
grep -q 'no credential' "$root/err"
if grep -q 'requested' "$root/out"; then exit 1; fi
# A usage error.
if "$host" --root "$root/r" run --name 2>/dev/null </dev/null; then exit 1; fi
rm -rf "$root"
echo "host session: ok"
