#!/bin/sh
# Lists every include of the back end that runs up the layers or across to a peer:
# core → proto → store, ssh → app → shell, tools. Exits 1 when it finds one.
cd "$(dirname "$0")/.." || exit 2
grep -rn '^#include "' core proto store ssh app shell tools --include='*.h' --include='*.cpp' | awk -F: '
function level(d) {
    if (d == "core") return 0
    if (d == "proto") return 1
    if (d == "store" || d == "ssh") return 2
    if (d == "app") return 3
    if (d == "shell" || d == "tools") return 4
    return -1
}
{
    split($1, from, "/")
    included = $3
    sub(/^#include "/, "", included)
    sub(/".*/, "", included)
    split(included, to, "/")
    if (level(to[1]) < 0) next
    if (level(to[1]) > level(from[1]) || (level(to[1]) == level(from[1]) && to[1] != from[1])) {
        print $1 ":" $2 ": " from[1] " includes " included
        found++
    }
}
END {
    if (found) exit 1
}'
