#!/bin/bash
# tls-material.sh <dir>
#
# Makes the TLS material of one instance, new each time (no private key is
# kept anywhere else): a test CA (ca.pem, the file clients trust), a server
# certificate for 127.0.0.1 and localhost signed by it, and the server's key
# store server.p12 (PKCS#12, password in store-password) for ApacheDS.
set -euo pipefail
[ $# -eq 1 ] || { echo "usage: tls-material.sh <dir>" >&2; exit 1; }
dir=$1
mkdir -p "$dir"
cd "$dir"
umask 077
pass=$(od -An -N12 -tx1 /dev/urandom | tr -d ' \n')
printf '%s\n' "$pass" >store-password
openssl req -x509 -newkey rsa:2048 -nodes -keyout ca.key -out ca.pem -days 30 \
    -subj "/CN=ldap test CA" -addext "basicConstraints=critical,CA:TRUE" \
    -addext "keyUsage=critical,keyCertSign,cRLSign" 2>/dev/null
openssl req -newkey rsa:2048 -nodes -keyout server.key -out server.csr \
    -subj "/CN=localhost" 2>/dev/null
printf 'subjectAltName=DNS:localhost,IP:127.0.0.1\nbasicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n' >server.ext
openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial -out server.pem \
    -days 30 -extfile server.ext 2>/dev/null
openssl pkcs12 -export -in server.pem -inkey server.key -certfile ca.pem -name apacheds \
    -out server.p12 -passout "pass:$pass"
# Only the key store and the public certificates stay.
rm -f ca.key server.key server.csr server.ext ca.srl
chmod 644 ca.pem server.pem
