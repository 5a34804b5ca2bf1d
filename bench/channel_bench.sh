#!/bin/bash
# Runs the byte-channel benchmark page in the real window on a virtual display and prints its
# figures: channel MB/s into the page, xterm.js MB/s on the same data, and their ratio.
# Usage: channel_bench.sh <vrlq-channel-bench executable>
set -euo pipefail
exe=$1
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cat > "$work/run.sh" <<INNER
#!/bin/bash
XDG_DATA_HOME="$work/data" "$exe" > "$work/out" 2> "$work/err" &
pid=\$!
for _ in \$(seq 1 1200); do grep -q '^REPORT ' "$work/out" && break; sleep 0.1; done
kill \$pid 2>/dev/null; wait \$pid 2>/dev/null || true
INNER
chmod +x "$work/run.sh"
xvfb-run -a -s "-screen 0 1920x1080x24 -noreset" "$work/run.sh"
grep '^REPORT ' "$work/out" | sed 's/^REPORT //' || { echo "no report"; cat "$work/err"; exit 1; }
