#!/bin/sh
# The guides name files and functions: every `path` in them must exist, and every `path:name` must
# name something the file holds, so the map and the subsystem pages cannot drift from the code unnoticed.
root="${1:-$(dirname "$0")/..}"
cd "$root" || exit 2
status=0
for map in docs/*.md; do
for token in $(grep -o '`[^` ]*`' "$map" | tr -d '`' | sort -u); do
    case "$token" in
        core/*|proto/*|store/*|ssh/*|app/*|shell/*|tools/*|ui/*|tests/*|fuzz/*|bench/*|scripts/*|docs/*) ;;
        *) continue ;;
    esac
    path="${token%%:*}"
    # What a build writes (the page's `ui/dist`) is named but not kept in the tree.
    case "$path" in ui/dist*) continue ;; esac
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
done
exit $status
