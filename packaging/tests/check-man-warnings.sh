#!/usr/bin/env bash
# Renders each manual page given with man, as a user's man would, with
# every groff warning enabled, at the width of a common terminal and a wide
# one, in a plain and a UTF-8 locale: any warning fails the check. Exits 77
# (skipped) where man is not installed.
set -euo pipefail

if ! command -v man >/dev/null 2>&1; then
    echo "man is not installed (Debian package man-db): skipped"
    exit 77
fi

status=0
for page in "$@"; do
    for locale in C C.UTF-8; do
        for width in 80 200; do
            warnings=$(LC_ALL=$locale MANWIDTH=$width man --warnings=w -l "$page" 2>&1 >/dev/null) || {
                echo "$page: man failed ($locale, $width columns): $warnings" >&2
                status=1
                continue
            }
            if [ -n "$warnings" ]; then
                printf '%s (%s, %s columns):\n%s\n' "$page" "$locale" "$width" "$warnings" >&2
                status=1
            fi
        done
    done
done
exit "$status"
