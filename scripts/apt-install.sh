#!/usr/bin/env bash
# Runs as root (scripts/install-deps.sh calls it directly or through sudo): installs the packages
# named and leaves the system service of each server among them stopped and disabled, so that
# installing a test peer never leaves a server running on the machine.
set -euo pipefail
(($#)) || exit 0

# The system service each server package brings, by package.
declare -A services=(
  [openssh-server]="ssh.service ssh.socket"
  [tinyproxy]="tinyproxy.service"
  [dante-server]="danted.service"
)
installing_services=()
for p in "$@"; do
  [ -n "${services[$p]:-}" ] && installing_services+=(${services[$p]})
done

# Debian starts a server as it installs it unless the local policy says no (exit 101): such a policy
# stands for the length of the install, unless the machine has one of its own already.
policy=/usr/sbin/policy-rc.d
if ((${#installing_services[@]})) && [ ! -e "$policy" ]; then
  printf '#!/bin/sh\nexit 101\n' >"$policy"
  chmod 755 "$policy"
  trap 'rm -f "$policy"' EXIT
fi

export DEBIAN_FRONTEND=noninteractive
apt-get update -qq
apt-get install -y -qq --no-install-recommends "$@" >/dev/null

for unit in "${installing_services[@]}"; do
  name=${unit%.*}
  if [ -d /run/systemd/system ]; then
    systemctl disable --now "$unit" >/dev/null 2>&1 || true
  else
    systemctl disable "$unit" >/dev/null 2>&1 || true
    [ "$unit" = "$name.service" ] && { service "$name" stop >/dev/null 2>&1 || true; }
  fi
  [ -e "/etc/init.d/$name" ] && { update-rc.d "$name" disable >/dev/null 2>&1 || true; }
done
