#!/usr/bin/env bash
# The network service between device processes in the lab, through the
# library's exports: each device is a service device (the host program's
# session plus "keys", tests/lab/service_device.cpp) or the host program's
# own session, in a host namespace of its own; the test authentication and
# relay servers run in the server namespace, where the lab's hosts files send
# the default authentication server host name.
#   signup        new account, the same again, the e-mail taken by another password
#   signin        success, wrong password, unknown e-mail, server failure, with tags
#   replace       a second sign-in while the first waits: only the second is answered
#   background    good (networking at once, no callback), a refused credential,
#                 the server's 127, the server's refusal (1: signed out)
#   signout       every established peer reported once; LAN key zero, account key kept
#   control-loss  a failed sign-in to another account, then the relay drops the
#                 control connection: the background sign-in keeps the account
#   two-hosts     two host program sessions print each other's connection
source "$(dirname "$0")/lab.sh"

readonly password=lab-password
readonly peer_id='[0-9A-F]{32}'

# auth_mode MODE: the authentication server's mode for new connections.
auth_mode() {
  lab_send auth mode "$1"
  lab_wait_for_line auth "mode $1\$" || lab_fail "the auth server did not take mode $1"
}

# device NAME HOST [options]: a service device named NAME, waited for until ready.
device() {
  local name=$1 host=$2
  shift 2
  lab_start "$name" "$host" "$LAB_SERVICE_DEVICE" --root "$LAB_DIR/root-$name" --name "$name" "$@"
  lab_wait_for_line "$name" '^ready$' || lab_fail "$name did not start"
}

# background NAME FILE [EMAIL]: a fresh device on h1 signing in in the
# background with the credential in FILE.
background() {
  device "$1" h1 --credential-file "$2"
  lab_send "$1" signin-background "${3:-user@example.com}"
}

# The peer id a device printed for the peer named NAME.
peer_of() {
  grep -oE "^connected $peer_id $2 " "$(lab_log "$1")" | head -n 1 | cut -d' ' -f2
}

# No credential (128 hexadecimal digits) and no password in any output, and
# no Error line but those the case expects.
check_output() {
  local name=$1 allowed=${2:-^$}
  lab_expect_count "$name" '[0-9A-Fa-f]{128}' 0
  lab_expect_count "$name" "$password|wrong-password|other-password" 0
  [ "$(grep -E '^E ' "$(lab_log "$name")" | grep -cvE -- "$allowed")" = 0 ] ||
    lab_fail "$name logged unexpected errors: $(grep -E '^E ' "$(lab_log "$name")")"
}

stop() {
  local name
  for name in "$@"; do lab_stop "$name" || lab_fail "$name ended with status $?"; done
}

lab_require_root
lab_require_programs LAB_SERVICE_DEVICE LAB_HOST_PROGRAM LAB_AUTH_SERVER LAB_RELAY_SERVER

case "${1:-}" in
  signup)
    lab_create 1
    lab_servers
    device a h1
    lab_send a signup ' " New@Example.COM "' "$password"
    lab_expect a '^signup signup_success tag=1$'
    lab_expect a '^credential kept$'
    lab_send a signup new@example.com "$password"
    lab_expect a '^signup signup_signedin tag=2$'
    lab_send a signup new@example.com other-password
    lab_expect a '^signup signup_error_email_exists tag=3$'
    # The e-mail goes out normalised, whatever blanks and capitals it had.
    lab_expect_count auth '^trellis-auth-server: request signup new@example.com$' 3
    lab_expect_count a '^credential kept$' 2
    lab_expect_count a '^signup ' 3
    lab_send a keys
    lab_expect a '^keys lan=set account=credential networking=on email=new@example.com$'
    check_output a
    stop a
    ;;
  signin)
    lab_create 1
    lab_servers
    device a h1
    lab_send a signup user@example.com "$password"
    lab_expect a '^signup signup_success tag=1$'
    lab_send a signin '" User@Example.com "' "$password"
    lab_expect a '^signin signin_success tag=2$'
    lab_send a signin user@example.com wrong-password
    lab_expect a '^signin signin_error_authentication_denied tag=3$'
    lab_send a signin nobody@example.com "$password"
    lab_expect a '^signin signin_error_email_free tag=4$'
    auth_mode fail-127
    lab_send a signin user@example.com "$password"
    lab_expect a '^signin signin_error_server tag=5$'
    lab_expect_count a '^signin ' 4
    lab_expect_count a '^credential kept$' 2
    # Still signed in to the account of the last success.
    lab_send a keys
    lab_expect a '^keys lan=set account=credential networking=on email=user@example.com$'
    check_output a
    stop a
    ;;
  replace)
    lab_create 1
    lab_servers
    device a h1
    lab_send a signup user@example.com "$password"
    lab_expect a '^signup signup_success tag=1$'
    auth_mode silent
    lab_send a signin user@example.com "$password"
    # The first sign-in's connection is open and waits for the challenge.
    lab_wait_for_count a 'Auth connection: established' 2
    auth_mode normal
    lab_send a signin user@example.com "$password"
    lab_expect a '^signin signin_success tag=3$'
    sleep 1
    lab_expect_count a '^signin ' 1
    check_output a
    stop a
    ;;
  background)
    lab_create 1
    lab_servers
    credential=$LAB_DIR/credential
    device a h1 --credential-file "$credential"
    lab_send a signup user@example.com "$password"
    lab_expect a '^credential kept$'
    stop a
    [ "$(stat -c %a "$credential")" = 600 ] || lab_fail "the credential file is not mode 600"
    grep -qxE '[0-9A-F]{128}' "$credential" || lab_fail "the credential file holds no credential"

    # Networking starts at once, before the server has answered.
    auth_mode silent
    background b "$credential"
    lab_expect b 'TCP socket listening'
    lab_expect b 'Multicast socket listening'
    lab_send b keys
    lab_expect b '^keys lan=set account=credential networking=on email=user@example.com$'
    stop b
    lab_expect_count b '^signin ' 0

    # A good answer completes it silently: the control connection comes up.
    auth_mode normal
    background c "$credential" User@Example.com
    lab_expect c 'Control connection: established'
    lab_expect auth '^trellis-auth-server: request signin-with-account-key user@example.com$'
    sleep 1
    lab_expect_count c '^signin ' 0
    check_output c
    stop c

    # A credential that is not one changes nothing and connects nowhere.
    printf '%s\n' "$(head -c 127 "$credential")" >"$LAB_DIR/short"
    background d "$LAB_DIR/short"
    lab_expect d '^signin signin_error_authentication_denied tag=-1$'
    lab_send d keys
    lab_expect d '^keys lan=zero account=zero networking=off email=$'
    check_output d '^E Background sign-in refused'
    stop d
    lab_expect_count d 'Auth connection' 0

    # The server fails (127): reported as a protocol mismatch.
    auth_mode fail-127
    background e "$credential"
    lab_expect e '^signin signin_error_protocol_mismatch tag=-1$'
    stop e

    # The server refuses the account key (1): signed out, then told.
    auth_mode normal
    first=$(head -c 1 "$credential")
    if [ "$first" = 0 ]; then other=1; else other=0; fi
    printf '%s%s\n' "$other" "$(tail -c +2 "$credential")" >"$LAB_DIR/wrong"
    background f "$LAB_DIR/wrong"
    lab_expect f '^signin signin_error_authentication_denied tag=-1$'
    lab_send f keys
    lab_expect f '^keys lan=zero account=credential networking=off email=user@example.com$'
    # Networking had started at once and stopped with the sign-out.
    lab_expect f 'TCP socket listening'
    check_output f
    stop f
    ;;
  signout)
    lab_create 3
    lab_servers
    device a h1
    device b h2
    device c h3
    lab_send a signup user@example.com "$password"
    lab_expect a '^signup signup_success tag=1$'
    for name in b c; do
      lab_send "$name" signin user@example.com "$password"
      lab_expect "$name" '^signin signin_success tag=1$'
    done
    for pair in a:b a:c b:a c:a; do
      lab_expect "${pair%:*}" "^connected $peer_id ${pair#*:} "
    done
    b_id=$(peer_of a b) c_id=$(peer_of a c) a_id=$(peer_of b a)
    # A peer first reached through the relay may have had that link replaced
    # by the LAN link (connected, closed, connected) before the sign-out:
    # what the sign-out reports is counted from here on.
    sleep 2
    closed_b=$(lab_count_lines a "^closed $b_id\$")
    closed_c=$(lab_count_lines a "^closed $c_id\$")
    closed_all=$(lab_count_lines a '^closed ')
    connected_all=$(lab_count_lines a '^connected ')
    closed_at_b=$(lab_count_lines b "^closed $a_id\$")
    lab_send a signout
    lab_wait_for_count a "^closed $b_id\$" $((closed_b + 1))
    lab_wait_for_count a "^closed $c_id\$" $((closed_c + 1))
    lab_wait_for_count b "^closed $a_id\$" $((closed_at_b + 1))
    sleep 2
    lab_expect_count a '^closed ' $((closed_all + 2))
    lab_expect_count a "^closed $b_id\$" $((closed_b + 1))
    lab_expect_count a "^closed $c_id\$" $((closed_c + 1))
    lab_send a keys
    lab_expect a '^keys lan=zero account=credential networking=off email=user@example.com$'
    # Signed out, nothing comes back.
    lab_expect_count a '^connected ' "$connected_all"
    for name in a b c; do check_output "$name" '^E .*(closed|connect|reset|Connection)'; done
    stop a b c
    ;;
  control-loss)
    lab_create 1
    lab_servers
    device a h1
    lab_send a signup first@example.com "$password"
    lab_expect a '^signup signup_success tag=1$'
    lab_expect a 'Control connection: established'
    lab_send a signin unknown@example.com "$password"
    lab_expect a '^signin signin_error_email_free tag=2$'
    lab_send relay drop
    lab_expect relay 'drop$'
    # The control connection's own background sign-in brings it back, for
    # the account the device still holds.
    lab_wait_for_count a 'Control connection: established' 2
    lab_expect_count auth '^trellis-auth-server: request signin-with-account-key first@example.com$' 1
    lab_expect_count auth '^trellis-auth-server: request signin-with-account-key unknown@example.com$' 0
    lab_send a keys
    lab_expect a '^keys lan=set account=credential networking=on email=first@example.com$'
    lab_expect_count a '^signin ' 1
    check_output a '^E Control connection: '
    stop a
    ;;
  two-hosts)
    lab_create 2
    lab_servers
    for pair in alpha:h1 beta:h2; do
      name=${pair%:*}
      lab_start "$name" "${pair#*:}" "$LAB_HOST_PROGRAM" --root "$LAB_DIR/root-$name" run --name "$name"
      lab_expect "$name" '^ready$'
    done
    lab_send alpha signup user@example.com "$password"
    lab_expect alpha '^signup signup_success tag=1$'
    lab_send beta signin user@example.com "$password"
    lab_expect beta '^signin signin_success tag=1$'
    # A relayed link may come first; the LAN link then replaces it (each
    # reported), and the peers end on the LAN link.
    lab_expect alpha "^connected $peer_id beta Linux local mobile=0 workstation=0\$"
    lab_expect beta "^connected $peer_id alpha Linux local mobile=0 workstation=0\$"
    beta_id=$(peer_of alpha beta) alpha_id=$(peer_of beta alpha)
    lab_send alpha user-active
    lab_expect relay "user-active $alpha_id\$"
    lab_send beta quit
    stop beta
    # Every connection alpha was told of is reported closed once, and the
    # lost LAN link makes alpha tell the relay server it is active.
    lab_wait_for_count alpha "^closed $beta_id\$" "$(lab_count_lines alpha "^connected $beta_id ")"
    lab_wait_for_count relay "user-active $alpha_id\$" 2
    check_output alpha '^E .*(closed|reset|Connection)'
    stop alpha
    ;;
  *)
    lab_fail "usage: net_service_test.sh signup|signin|replace|background|signout|control-loss|two-hosts"
    ;;
esac
lab_stop_servers
lab_finish
