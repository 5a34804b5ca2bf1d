#!/usr/bin/env bash
# Installs what is missing on Debian 12; quiet when everything is there.
#   scripts/install-deps.sh        what building and running the program needs (make run, make build)
#   scripts/install-deps.sh test   that, and the test peers, browsers and benchmark terminals
#                                  (make test, bench/run)
# An ordinary user's packages are installed through sudo (said first, in one line); nothing else
# needs root. No server is ever installed for running the program, and a server the tests need is
# installed with its system service stopped and disabled: the tests start their own peers.
set -euo pipefail
cd "$(dirname "$0")/.."

program=(
  # build
  build-essential cmake ninja-build pkg-config
  # back-end libraries
  libasio-dev nlohmann-json3-dev libsqlite3-dev libssl-dev libbrotli-dev libssh-dev libargon2-dev libicu-dev
  libserialport-dev libfontconfig-dev
  # window
  libgtk-3-dev libwebkit2gtk-4.1-dev
  # X11 forwarding reads the display's real cookie with xauth
  xauth
  # page tooling
  nodejs npm
)

tests=(
  # back-end tests
  libgtest-dev googletest
  # window tests: inspect the window, send it a drag and keys (X11, XTEST)
  libx11-dev libxtst-dev
  # tests: display, browser, real peers
  xvfb x11-utils chromium socat asciinema brotli pkexec sqlite3
  # tests: a font the font lookups can find
  fonts-dejavu-core
  # tests: a web client through the SOCKS5 forward
  curl
  # a look at the real window (scripts/window-shot.sh): keys and clicks, a screenshot
  xdotool xclip imagemagick
  # tests: an SSH server and OpenSSH's own client and key tools
  openssh-server openssh-client
  # tests: PuTTY's own reader of saved sessions (plink) and key files of every format (puttygen,
  # openssl for PKCS#8 Ed25519 keys)
  putty-tools openssl
  # tests: a second, independent reading of the vault (AES-GCM from python3-cryptography)
  python3 python3-cryptography
  # tests: Telnet server, proxies (SOCKS through ssh -D against a test sshd, microsocks, tinyproxy)
  busybox-static microsocks tinyproxy
  # tests: a second SSH server with a small receive window, a second SFTP server, a plain SOCKS4 proxy
  dropbear-bin gesftpserver dante-server
  # benchmarks and a look at the window beside the terminals users pick instead; a terminal test suite
  xterm alacritty kitty vttest
  # tests: a locale with a decimal comma, built by the tests themselves
  locales
)

packages=("${program[@]}")
case "${1:-}" in
  "") ;;
  test) packages+=("${tests[@]}") ;;
  *) echo "usage: $0 [test]" >&2; exit 2 ;;
esac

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
  if [ "$(id -u)" = 0 ]; then
    echo "installing: ${missing[*]}"
    bash scripts/apt-install.sh "${missing[@]}"
  elif command -v sudo >/dev/null; then
    echo "installing through sudo: ${missing[*]}"
    sudo bash scripts/apt-install.sh "${missing[@]}"
  else
    echo "missing packages; install them as root with: apt-get install ${missing[*]}" >&2
    exit 1
  fi
fi

# The page's packages, from the lock file, as the user who builds.
if [ -f ui/package-lock.json ]; then
  stamp=ui/node_modules/.vrlq-lock
  if ! cmp -s ui/package-lock.json "$stamp" 2>/dev/null; then
    (cd ui && npm ci --no-audit --no-fund --loglevel=error)
    cp ui/package-lock.json "$stamp"
  fi
fi
