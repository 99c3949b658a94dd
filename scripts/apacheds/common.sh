# Shell helpers shared by start.sh and stop.sh (sourced, not run).

# alive PID: whether the process still runs. kill -0 alone also succeeds
# for a zombie, which is what an exited server is until it is reaped.
alive() {
    local state
    kill -0 "$1" 2>/dev/null || return 1
    state=$(sed 's/.*) //' "/proc/$1/stat" 2>/dev/null | cut -d' ' -f1) || return 1
    [ -n "$state" ] || return 1
    [ "$state" != Z ] && return 0
    # The JVM's main thread can exit first and show Z while the others still
    # shut down; only a leader with no threads left is a real zombie.
    [ "$(ls "/proc/$1/task" 2>/dev/null | wc -l)" -gt 1 ]
}
