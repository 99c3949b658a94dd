#!/bin/bash
# start.sh <instance-dir> [port]
#
# Creates a fresh private ApacheDS instance in <instance-dir>, starts it in the
# background on 127.0.0.1:<port> (a free port when none is given), waits until
# it accepts a bind and loads tests/integration/data/test-tree.ldif.
# Leaves server.pid, port, env and server.log in the instance directory.
# Stop it with stop.sh <instance-dir>.
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
repo=$(cd "$here/../.." && pwd)
py=/usr/bin/python3
ldif=${ADS_LDIF:-$repo/tests/integration/data/test-tree.ldif}
ready_timeout=${ADS_READY_TIMEOUT:-60}

die() { echo "start.sh: $*" >&2; exit 1; }

. "$(dirname "$0")/common.sh"

[ $# -ge 1 ] && [ $# -le 2 ] || die "usage: start.sh <instance-dir> [port]"
inst=$1
port=${2:-}

[ -f /etc/apacheds/config.ldif ] && [ -d /usr/share/apacheds/lib ] \
    || die "apacheds is not installed; run scripts/apacheds/install.sh"
"$py" -c 'import ldap3' 2>/dev/null || die "python3-ldap3 is missing; run scripts/apacheds/install.sh"
[ -f "$ldif" ] || die "no test tree at $ldif"

marker=.apacheds-instance
if [ -e "$inst" ]; then
    if [ -f "$inst/server.pid" ] && alive "$(cat "$inst/server.pid")"; then
        die "$inst is in use by a running server (pid $(cat "$inst/server.pid")); stop.sh it first"
    fi
    # Only wipe what an earlier start.sh made, never an arbitrary directory.
    if [ -n "$(ls -A "$inst")" ] && [ ! -f "$inst/$marker" ]; then
        die "$inst exists and is not an instance directory made by start.sh"
    fi
    rm -rf "$inst"
fi
mkdir -p "$inst"/{conf,partitions,log,cache,run}
touch "$inst/$marker"
inst=$(cd "$inst" && pwd)

if [ -z "$port" ]; then
    port=$("$py" "$here/adsctl.py" free-port)
fi
case $port in
    ''|*[!0-9]*) die "bad port '$port'" ;;
esac
"$py" "$here/adsctl.py" port-free "$port" || die "port $port on 127.0.0.1 is already in use"
# LDAPS on a second free port, with a key store from a test CA made now.
ldaps_port=${ADS_LDAPS_PORT:-}
while [ -z "$ldaps_port" ] || [ "$ldaps_port" = "$port" ]; do
    ldaps_port=$("$py" "$here/adsctl.py" free-port)
done
"$here/tls-material.sh" "$inst/tls" || die "could not make the TLS material"
store_pass=$(cat "$inst/tls/store-password")

# Our copy of the stock configuration: every transport on loopback, the LDAP
# transport on our port, LDAPS on its own port with the key store made above
# (which StartTLS uses too), replication off (its provider writes syncrepl-data into the current
# directory) and account lockout off, so that tests of failing binds cannot
# lock the test user out for good (the stock policy locks after 5 failures,
# with no expiry). Each edit is counted, and a stock file that no longer has
# the expected shape stops us here instead of giving a half-edited server.
awk -v port="$port" -v ldaps_port="$ldaps_port" -v store="$inst/tls/server.p12" \
    -v store_pass="$store_pass" '
    function key(line) { sub(/:.*/, "", line); return tolower(line) }
    /^dn:/ { dn = tolower($0) }
    {
        k = key($0)
        if (k == "ads-transportaddress") { $0 = "ads-transportaddress: 127.0.0.1"; n_addr++ }
        else if (dn ~ /^dn: ads-transportid=ldap,ou=transports,ads-serverid=ldapserver,/ && k == "ads-systemport") {
            $0 = "ads-systemport: " port; n_port++ }
        else if (dn ~ /^dn: ads-transportid=ldaps,ou=transports,ads-serverid=ldapserver,/ && k == "ads-enabled") {
            $0 = "ads-enabled: TRUE"; n_ldaps++ }
        else if (dn ~ /^dn: ads-transportid=ldaps,ou=transports,ads-serverid=ldapserver,/ && k == "ads-systemport") {
            $0 = "ads-systemport: " ldaps_port; n_ldaps_port++ }
        else if (dn ~ /^dn: ads-serverid=ldapserver,ou=servers,/ && k == "ads-serverid") {
            $0 = $0 "\nads-keystoreFile: " store "\nads-certificatePassword: " store_pass; n_store++ }
        else if (dn ~ /^dn: ads-serverid=ldapserver,ou=servers,/ && k == "ads-replenabled") {
            $0 = "ads-replEnabled: FALSE"; n_repl++ }
        else if (dn ~ /^dn: ads-pwdid=default,/ && k == "ads-pwdlockout") {
            $0 = "ads-pwdLockout: FALSE"; n_lock++ }
        print
    }
    END {
        if (n_addr < 1 || n_port != 1 || n_ldaps != 1 || n_ldaps_port != 1 || n_store != 1 ||
            n_repl != 1 || n_lock != 1) {
            printf "config edit: addresses=%d port=%d ldaps=%d/%d store=%d repl=%d lockout=%d\n",
                n_addr, n_port, n_ldaps, n_ldaps_port, n_store, n_repl, n_lock > "/dev/stderr"
            exit 1
        }
    }' /etc/apacheds/config.ldif >"$inst/conf/config.ldif" \
    || die "/etc/apacheds/config.ldif does not have the expected layout"

# The stock log settings trace every extended operation at debug level.
sed 's/^\(log4j\.logger\.org\.apache\.directory\.server\.ldap\.handlers\.extended\)=debug$/\1=WARN/' \
    /etc/apacheds/log4j.properties >"$inst/conf/log4j.properties"

# The codec factories the packaged service registers; read in a subshell so
# that nothing else from that file leaks into our environment.
controls=$(. /etc/default/apacheds && printf '%s' "${ADS_CONTROLS:-}")
extops=$(. /etc/default/apacheds && printf '%s' "${ADS_EXTENDED_OPERATIONS:-}")

java=${ADS_JAVA:-}
if [ -z "$java" ]; then
    if [ -x /usr/lib/jvm/default-java/bin/java ]; then
        java=/usr/lib/jvm/default-java/bin/java
    else
        java=$(command -v java) || die "no java runtime found"
    fi
fi
java_major=$("$java" -XshowSettings:properties -version 2>&1 \
    | sed -n 's/^ *java\.version = \([0-9.]*\).*/\1/p' | sed 's/^1\.//; s/\..*//')
[ -n "$java_major" ] || die "cannot tell the version of $java"
# Serial GC and the client compiler only: about 170 MB resident instead of
# about 310 MB, and no slower to start; the tests put little load on it.
jvm_flags=(-Xmx256m -XX:+UseSerialGC -XX:TieredStopAtLevel=1 -Djava.awt.headless=true)
if [ "$java_major" -ge 9 ]; then
    # The certificate code of the LDAP server uses JDK-internal classes.
    jvm_flags+=(--add-exports java.base/sun.security.x509=ALL-UNNAMED
                --add-exports java.base/sun.security.util=ALL-UNNAMED)
fi
# Extra JVM options, split on blanks, for experiments and debugging.
# shellcheck disable=SC2206
jvm_flags+=(${ADS_JAVA_OPTS:-})

# The package's lib/ directory plus the jars the directory API 2.x needs and
# the package does not link there.
cp="/usr/share/apacheds/lib/*"
for j in caffeine commons-codec commons-collections4 commons-lang3 commons-pool2 commons-text; do
    [ -f "/usr/share/java/$j.jar" ] || die "/usr/share/java/$j.jar is missing; run scripts/apacheds/install.sh"
    cp+=":/usr/share/java/$j.jar"
done

cd "$inst"
t0=$(date +%s%N)
"$java" "${jvm_flags[@]}" \
    -Dapacheds.controls="$controls" \
    -Dapacheds.extendedOperations="$extops" \
    -Dlog4j.configuration="file:$inst/conf/log4j.properties" \
    -Dapacheds.log.dir="$inst/log" \
    -cp "$cp" \
    org.apache.directory.server.UberjarMain "$inst" \
    >"$inst/server.log" 2>&1 </dev/null &
pid=$!
echo "$pid" >"$inst/server.pid"
echo "$port" >"$inst/port"
echo "$ldaps_port" >"$inst/ldaps_port"

fail() {
    echo "start.sh: $*" >&2
    echo "---- last lines of $inst/server.log ----" >&2
    tail -n 40 "$inst/server.log" >&2 || true
    kill "$pid" 2>/dev/null || true
    for _ in $(seq 1 200); do alive "$pid" || break; sleep 0.1; done
    kill -9 "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
    rm -f "$inst/server.pid"
    exit 1
}

rc=0
"$py" "$here/adsctl.py" wait --port "$port" --pid "$pid" --timeout "$ready_timeout" || rc=$?
case $rc in
    0) ;;
    2) fail "the server exited before it accepted a bind" ;;
    *) fail "no successful bind on 127.0.0.1:$port within ${ready_timeout}s" ;;
esac
t1=$(date +%s%N)

"$py" "$here/adsctl.py" load --port "$port" "$ldif" || fail "loading $ldif failed"

cat >"$inst/env" <<EOF
ADS_HOST=127.0.0.1
ADS_PORT=$port
ADS_PID=$pid
ADS_SUFFIX=dc=example,dc=com
ADS_ADMIN_DN=uid=admin,ou=system
ADS_ADMIN_PASSWORD=secret
ADS_USER_DN=uid=alice,ou=People,dc=example,dc=com
ADS_USER_PASSWORD=alice-secret-1
ADS_LDAPS_PORT=$ldaps_port
ADS_CA_FILE=$inst/tls/ca.pem
EOF

echo "start.sh: apacheds pid $pid on 127.0.0.1:$port, bind accepted after" \
     "$(( (t1 - t0) / 1000000 )) ms"
