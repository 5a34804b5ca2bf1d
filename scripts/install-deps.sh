#!/usr/bin/env bash
# Installs what building, running and testing need on Debian 12. Idempotent and quiet when all is there.
set -euo pipefail
cd "$(dirname "$0")/.."

packages=(
  # build
  build-essential cmake ninja-build pkg-config
  # back-end libraries
  libasio-dev nlohmann-json3-dev libsqlite3-dev libssl-dev libbrotli-dev libssh-dev libargon2-dev libicu-dev
  libserialport-dev libgtest-dev googletest libfontconfig-dev
  # window
  libgtk-3-dev libwebkit2gtk-4.1-dev
  # window tests: inspect the window, send it a drag and keys (X11, XTEST)
  libx11-dev libxtst-dev
  # tests: display, browser, real peers
  xvfb xauth x11-utils chromium socat asciinema brotli pkexec sqlite3
  # tests: a font the font lookups can find
  fonts-dejavu-core
  # tests: a web client through the SOCKS5 forward
  curl
  # tests: a real SSH server and OpenSSH's own client and key tools
  openssh-server openssh-client
  # a look at the real window (scripts/window-shot.sh): keys and clicks, a screenshot
  xdotool xclip imagemagick
  # tests: an SSH server and client on loopback, ssh-keygen
  openssh-server openssh-client
  # tests: PuTTY's own reader of saved sessions (plink) and key files of every format (puttygen,
  # openssl for PKCS#8 Ed25519 keys)
  putty-tools openssl
  # tests: a second, independent reading of the vault (AES-GCM from python3-cryptography)
  python3 python3-cryptography
  # tests: Telnet server, proxies (SOCKS through ssh -D against a test sshd, microsocks, tinyproxy)
  busybox-static microsocks tinyproxy openssh-server openssh-client
  # tests: a second SSH server with a small receive window, a second SFTP server, a plain SOCKS4 proxy
  dropbear-bin gesftpserver dante-server
  # benchmarks and a look at the window beside the terminals users pick instead; a terminal test suite
  xterm alacritty kitty vttest
  # tests: a locale with a decimal comma, built by the tests themselves
  locales
  # page tooling
  nodejs npm
)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
# A machine whose node came from elsewhere (nodesource, nvm) keeps it.
if command -v node >/dev/null && command -v npm >/dev/null; then
  missing=("${missing[@]/nodejs}"); missing=("${missing[@]/npm}")
fi
read -r -a missing <<<"${missing[*]}"
if ((${#missing[@]})); then
  echo "installing: ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi

# The page's packages, from the lock file.
if [ -f ui/package-lock.json ]; then
  stamp=ui/node_modules/.vrlq-lock
  if ! cmp -s ui/package-lock.json "$stamp" 2>/dev/null; then
    (cd ui && npm ci --no-audit --no-fund --loglevel=error)
    cp ui/package-lock.json "$stamp"
  fi
fi
