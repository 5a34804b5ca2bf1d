#!/bin/sh
# The architecture map names files and functions: every `path` in it must exist, and every
# `path:name` must name something the file holds, so the map cannot drift from the code unnoticed.
root="${1:-$(dirname "$0")/..}"
cd "$root" || exit 2
map=docs/architecture.md
status=0
for token in $(grep -o '`[^` ]*`' "$map" | tr -d '`' | sort -u); do
    case "$token" in
        core/*|proto/*|store/*|ssh/*|app/*|shell/*|tools/*|ui/*|tests/*|fuzz/*|bench/*|scripts/*|docs/*) ;;
        *) continue ;;
    esac
    path="${token%%:*}"
    if [ ! -e "$path" ]; then
        echo "$map names $path, which does not exist"; status=1; continue
    fi
    if [ "$path" != "$token" ]; then
        name="${token#*:}"
        name="${name##*::}"
        if ! grep -q -- "$name" "$path"; then
            echo "$map names $name in $path, which does not hold it"; status=1
        fi
    fi
done
exit $status
