#!/bin/bash
# stop.sh <instance-dir>
#
# Stops the server that start.sh left in <instance-dir>: SIGTERM to the PID in
# server.pid, SIGKILL if it is still there after 20 s, then removes server.pid.
# The rest of the instance directory (logs, partitions) are kept for debugging.
set -euo pipefail

die() { echo "stop.sh: $*" >&2; exit 1; }

. "$(dirname "$0")/common.sh"

[ $# -eq 1 ] || die "usage: stop.sh <instance-dir>"
inst=$1
pidfile=$inst/server.pid

if [ ! -f "$pidfile" ]; then
    echo "stop.sh: no $pidfile; nothing to stop"
    exit 0
fi
pid=$(cat "$pidfile")
case $pid in
    ''|*[!0-9]*) die "bad pid '$pid' in $pidfile" ;;
esac

if ! alive "$pid"; then
    echo "stop.sh: server (pid $pid) was no longer running"
    rm -f "$pidfile"
    exit 0
fi

# A stale pid file could name an unrelated process that reused the number.
# (A server already on its way out has an empty command line.)
inst_abs=$(cd "$inst" && pwd)
cmdline=$(tr '\0' ' ' <"/proc/$pid/cmdline" 2>/dev/null || true)
case $cmdline in
    ''|*"org.apache.directory.server.UberjarMain $inst_abs "*) ;;
    *) die "pid $pid is not the ApacheDS server of $inst_abs; leaving it alone (remove $pidfile by hand)" ;;
esac

kill -TERM "$pid"
for _ in $(seq 1 200); do
    alive "$pid" || break
    sleep 0.1
done
if alive "$pid"; then
    echo "stop.sh: pid $pid ignored SIGTERM for 20 s; killing it" >&2
    kill -KILL "$pid" 2>/dev/null || true
    for _ in $(seq 1 50); do
        alive "$pid" || break
        sleep 0.1
    done
fi
alive "$pid" && die "pid $pid is still running"
rm -f "$pidfile"
echo "stop.sh: server (pid $pid) stopped"
