#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# The filter's manual page renders without a warning from man or groff, has
# the sections of nbdkit's own filter pages, and names in its PARAMETERS
# section every parameter that the filter's --help lists.
#   man_page.sh PAGE FILTER
set -euo pipefail
page=$1 filter=$2
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

MANWIDTH=80 man --warnings -E UTF-8 -l "$page" >"$work/text" 2>"$work/warnings"
if [ -s "$work/warnings" ]; then
    echo "man -l $page warns:"
    cat "$work/warnings"
    exit 1
fi
# The rendered text, without man's bold and underline overstrikes.
sed -e 's/.\x08//g' "$work/text" >"$work/plain"

for section in NAME SYNOPSIS DESCRIPTION PARAMETERS EXAMPLES FILES VERSION 'SEE ALSO'; do
    grep -qx "$section" "$work/plain" || { echo "no section $section"; exit 1; }
done

# The parameters the filter names in its --help (lines "tovrick-KEY=...").
nbdkit --filter="$filter" null --help >"$work/help"
params=$(grep -oE '^tovrick-[a-z-]+=' "$work/help" | sort -u)
[ -n "$params" ] || { echo "the filter's --help names no parameter"; exit 1; }
sed -n '/^PARAMETERS$/,/^EXAMPLES$/p' "$work/plain" >"$work/parameters"
for param in $params; do
    grep -qF -- "$param" "$work/parameters" ||
        { echo "the page's PARAMETERS section does not name $param"; exit 1; }
done
echo "the page renders and names $(wc -w <<<"$params") parameters: $(echo $params)"
