#!/usr/bin/env bash
# A manual page names the same options as its program's --help: the options of the page's synopsis,
# options and commands sections against every option the help text mentions.
# Usage: check_options.sh PAGE PROGRAM
set -u
page=$1
program=$2
options() { grep -oE '(^|[][[:space:](|,"])(-[a-zA-Z]|--[a-zA-Z][a-zA-Z-]*)' | grep -oE -- '-.*' | sort -u; }

help=$(QT_QPA_PLATFORM=offscreen "$program" --help 2>&1) || {
    echo "FAIL: $program --help ended with $?: $help"
    exit 1
}
# The page's source with roff escapes and font changes taken out, its other sections (examples name
# options of other programs) left out.
text=$(sed -e 's/\\-/-/g' -e 's/\\f[BIRP]//g' "$page" |
    awk '/^\.SH/ { keep = ($2 == "SYNOPSIS" || $2 == "OPTIONS" || $2 == "COMMANDS"); next } keep')
from_help=$(options <<<"$help")
from_page=$(options <<<"$text")
[ -n "$from_help" ] || {
    echo "FAIL: no option found in the help of $program: $help"
    exit 1
}
if [ "$from_help" != "$from_page" ]; then
    echo "FAIL: $page and $program --help name different options (< help, > page):"
    diff <(echo "$from_help") <(echo "$from_page")
    exit 1
fi
echo "$page: $(echo $from_page)"
