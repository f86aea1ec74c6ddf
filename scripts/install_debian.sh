#!/usr/bin/env bash
# Installs the Debian packages named on the command line that are missing,
# through apt-get as root (or with sudo).
set -euo pipefail
# One query for all of them: a repeated set-up has to start fast.
installed="$(dpkg-query -W -f='${Package} ${db:Status-Status}\n' "$@" 2>/dev/null || true)"
missing=()
for package in "$@"; do
    grep -q "^$package installed$" <<<"$installed" || missing+=("$package")
done
if [ ${#missing[@]} -gt 0 ]; then
    sudo=""
    [ "$(id -u)" -eq 0 ] || sudo="sudo"
    $sudo apt-get update -qq
    DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq "${missing[@]}"
fi
