#!/usr/bin/env bash
# A look at the real window: starts the program on a virtual display with a fresh home, opens the
# first local shell of the sidebar, types a command into it and saves a screenshot of the screen.
# Usage: scripts/window-shot.sh [picture.png]   (after make build; needs xvfb, xdotool, imagemagick)
set -euo pipefail
cd "$(dirname "$0")/.."
out=$(realpath -m "${1:-window.png}")
if [ -z "${VRLQ_ON_XVFB:-}" ]; then
  exec xvfb-run -a -s "-screen 0 1280x800x24" env VRLQ_ON_XVFB=1 "$0" "$out"
fi

home=$(mktemp -d)
HOME=$home XDG_DATA_HOME=$home/data XDG_CONFIG_HOME=$home/config ./build/vorlantique &
pid=$!
trap 'kill "$pid" 2>/dev/null; wait "$pid" 2>/dev/null; rm -rf "$home"' EXIT

win=$(xdotool search --sync --onlyvisible --name '^Vorlantique$' | head -n 1)
xdotool windowmove "$win" 0 0 windowsize "$win" 1280 800
# There is no window manager to say when the page is drawn; give it a moment, then act as a user:
# a double-click on the first local shell under the sidebar's heading, a command, Enter.
sleep 3
xdotool mousemove --sync 80 127 click --repeat 2 --delay 80 1
sleep 2
xdotool type --delay 40 'echo "hello from the real window: $((6*7))"'
xdotool key Return
sleep 1
import -window root "$out"
echo "$out"
