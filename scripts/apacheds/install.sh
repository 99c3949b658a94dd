#!/bin/bash
# Installs what the private ApacheDS instance and its helper scripts need.
# Safe to run again: when every package is already there it only checks and
# returns, without touching the network.
set -euo pipefail

# Debian's apacheds package alone does not run: several links under
# /usr/share/apacheds/lib point at jars of packages it does not depend on, and
# the directory API it is built against needs six more jars at run time.
packages=(
    apacheds
    libapache-directory-api-java
    libapache-directory-jdbm-java
    libbcprov-java
    libcommons-lang-java
    libcommons-pool-java
    libdom4j-java
    libmina2-java
    libxpp3-java
    libmavibot-java
    libcaffeine-java
    libcommons-codec-java
    libcommons-collections4-java
    libcommons-lang3-java
    libcommons-pool2-java
    libcommons-text-java
    python3-ldap3
)

missing=()
for p in "${packages[@]}"; do
    status=$(dpkg-query -W -f='${db:Status-Status}' "$p" 2>/dev/null || true)
    [ "$status" = installed ] || missing+=("$p")
done

if [ ${#missing[@]} -eq 0 ]; then
    echo "apacheds: all packages present"
    exit 0
fi

if [ "$(id -u)" -ne 0 ]; then
    echo "apacheds: missing packages (${missing[*]}); run this script as root" >&2
    exit 1
fi

# The package's maintainer script would start the stock daemon on 0.0.0.0:10389
# wherever services may be started. We never use that daemon, so deny service
# starts for the duration of the install unless the machine already has a policy.
policy=/usr/sbin/policy-rc.d
own_policy=
if [ ! -e "$policy" ]; then
    printf '#!/bin/sh\nexit 101\n' >"$policy"
    chmod 755 "$policy"
    own_policy=1
fi
cleanup() { if [ -n "$own_policy" ]; then rm -f "$policy"; fi; }
trap cleanup EXIT

echo "apacheds: installing ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
apt-get update -q
apt-get install -y -q --no-install-recommends "${missing[@]}"
