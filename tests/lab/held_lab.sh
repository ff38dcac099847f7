#!/usr/bin/env bash
# held_lab.sh: the lab of lab.sh for a program that is not a bash script (the
# end-to-end benchmark drives it): it builds the lab, prints its names and
# holds it while its standard input stays open.
#
#   held_lab.sh N [--servers] [--logs DIR]
#
# N hosts in the LAN lab (lab_create N). With --servers the relay and the
# authentication server run in the server namespace (lab_servers, from
# LAB_RELAY_SERVER and LAB_AUTH_SERVER). Once the lab is up it prints
#   lab ID LOG-DIRECTORY
#   host NAME NAMESPACE ADDRESS      (h1..hN, then server)
#   ready
# and nothing more. The program starts its own processes in the namespaces
# (ip netns exec NAMESPACE ...); whatever still runs there at the end goes
# with the lab. The end of its input (the program closed it, or ended in any
# way, SIGKILL included) stops the servers with "quit" and removes the lab;
# so do INT, TERM and HUP (lab.sh's teardown), and a lab left by a SIGKILL of
# this script is removed by the next lab_create. With --logs DIR the
# servers' logs are copied to DIR first. Exit status 0 when the servers ended
# with 0 and nothing of the lab is left; 77 when not run as root.
# LAB_AUTH_HOST must be set, as for every lab.
source "$(dirname "$0")/lab.sh"

usage() { lab_fail "usage: held_lab.sh N [--servers] [--logs DIR]"; }

hosts=${1:-}
[ -n "$hosts" ] || usage
shift
servers=0 logs=
while [ $# -gt 0 ]; do
  case "$1" in
    --servers) servers=1 ;;
    --logs)
      [ $# -ge 2 ] || usage
      logs=$2
      shift
      ;;
    *) usage ;;
  esac
  shift
done

lab_require_root
[ "$servers" = 0 ] || lab_require_programs LAB_RELAY_SERVER LAB_AUTH_SERVER
lab_create "$hosts"
[ "$servers" = 0 ] || lab_servers

echo "lab $LAB_ID $LAB_DIR"
for host in $(seq -f 'h%g' 1 "$LAB_HOSTS") server; do
  echo "host $host $(lab_ns "$host") $(lab_addr "$host")"
done
echo ready

while read -r _; do :; done

[ "$servers" = 0 ] || lab_stop_servers
[ -z "$logs" ] || cp "$LAB_DIR"/*.log "$logs"/ 2>/dev/null || true
lab_finish
