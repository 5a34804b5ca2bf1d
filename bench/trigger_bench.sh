#!/bin/bash
# Terminal throughput in the built page with ten active trigger rules beside none (the page's
# benchmark lives with the page: ui/bench/triggers.bench.ts). Prints MB/s of both and the ratio.
set -euo pipefail
cd "$(dirname "$0")/../ui"
npm run --silent build >/dev/null 2>&1
npm run --silent bench:triggers 2>&1 | grep 'REPORT ' | sed 's/.*REPORT //'
