#!/usr/bin/env bash
# What `make run` asks of the package system, read through stand-ins for dpkg-query, apt-get, sudo
# and id that report every package missing and record each call: the program's own packages only,
# never a server, test peer, browser or benchmark terminal; an ordinary user's through sudo, never
# apt-get run unprivileged; without sudo, the command to run instead.
set -euo pipefail
root=$(cd "${1:-$(dirname "$0")/..}" && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# A copy of what the install step reads, without the page (so npm is not asked).
mkdir -p "$work/tree/scripts"
cp "$root/Makefile" "$work/tree/"
cp "$root"/scripts/install-deps.sh "$root"/scripts/apt-install.sh "$work/tree/scripts/"

shims=$work/shims
mkdir -p "$shims"
log=$work/calls
cat >"$shims/dpkg-query" <<'SH'
#!/bin/sh
exit 1
SH
cat >"$shims/id" <<'SH'
#!/bin/sh
echo "${SHIM_UID:?}"
SH
cat >"$shims/sudo" <<'SH'
#!/bin/sh
echo "sudo $*" >>"$SHIM_LOG"
SHIM_UID=0 exec "$@"
SH
for tool in apt-get systemctl service update-rc.d npm; do
  printf '#!/bin/sh\necho "%s uid=$SHIM_UID $*" >>"$SHIM_LOG"\n' "$tool" >"$shims/$tool"
done
chmod +x "$shims"/*

# The command `make run` installs with, as the Makefile has it.
install_step=$(cd "$work/tree" && make -n run | grep 'install-deps.sh' | head -1)
[ -n "$install_step" ] || { echo "make run has no install step"; exit 1; }

run_install() {  # uid, PATH
  : >"$log"
  (cd "$work/tree" && HOME=$work SHIM_UID=$1 SHIM_LOG=$log PATH=$2 bash -c "$install_step") >"$work/out" 2>&1
}

forbidden='openssh-server tinyproxy dante-server dropbear-bin microsocks busybox-static gesftpserver
  xvfb chromium xterm alacritty kitty vttest libgtest-dev'
status=0
fail() { echo "FAIL: $*"; cat "$work/out" "$log"; status=1; }

check_packages() {  # who
  local asked
  asked=$(grep '^apt-get .* install ' "$log" || true)
  [ -n "$asked" ] || fail "$1: nothing installed"
  for p in $forbidden; do
    grep -qw -- "$p" <<<"$asked" && fail "$1: make run asked for $p"
  done
  if grep '^apt-get ' "$log" | grep -qv 'uid=0 '; then fail "$1: apt-get ran unprivileged"; fi
  if grep -q '^\(systemctl\|service\|update-rc.d\) ' "$log"; then fail "$1: a service was touched"; fi
  return 0
}

run_install 0 "$shims:$PATH" || fail "root: the install step failed"
check_packages root
grep -q '^sudo ' "$log" && fail "root: sudo was used"

run_install 1000 "$shims:$PATH" || fail "user: the install step failed"
check_packages user
[ "$(grep -c '^sudo ' "$log")" = 1 ] || fail "user: not one sudo"
grep -q 'installing through sudo' "$work/out" || fail "user: sudo not announced"

# No sudo at all: a PATH of the tools the install step uses, and sudo not among them.
bare=$work/bare
mkdir -p "$bare"
for tool in bash sh dirname grep cmp cp cat; do ln -s "$(command -v "$tool")" "$bare/$tool"; done
rm "$shims/sudo"
if run_install 1000 "$shims:$bare"; then fail "no sudo: the install step succeeded"; fi
[ -s "$log" ] && fail "no sudo: something was run"
grep -q 'install them as root with: apt-get install ' "$work/out" || fail "no sudo: no command given"

exit "$status"
