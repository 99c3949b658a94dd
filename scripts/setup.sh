#!/usr/bin/env bash
# From a fresh machine to a working library: installs what is needed, builds
# both deliverables and runs the main job against the bundled directory
# server (a private ApacheDS instance on 127.0.0.1, scripts/apacheds/).
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
scripts/apacheds/install.sh
cmake -S . -B build/plain -DCMAKE_BUILD_TYPE=RelWithDebInfo
# Only what the main job needs: both libraries and the example programs
# (the unit tests are built by scripts/test.sh).
cmake --build build/plain -j"$(nproc)" --target Brevant Olmisk examples

ads=build/plain/ads-demo
echo
echo "== starting the bundled directory server =="
scripts/apacheds/start.sh "$ads"
# stop.sh stops the server by the PID that start.sh recorded.
trap 'scripts/apacheds/stop.sh "$ads"' EXIT
echo
echo "== main job: build/plain/tools/ldapdemo =="
build/plain/tools/ldapdemo "ldap://127.0.0.1:$(cat "$ads/port")/" "dc=example,dc=com" \
    "uid=alice,ou=People,dc=example,dc=com" "alice-secret-1"
echo
echo "== the same over TLS (ldaps, the server's certificate verified against the test CA) =="
build/plain/tools/ldapdemo --cacert "$ads/tls/ca.pem" "ldaps://127.0.0.1:$(cat "$ads/ldaps_port")/" \
    "dc=example,dc=com" "uid=alice,ou=People,dc=example,dc=com" "alice-secret-1"
