#!/usr/bin/env bash
# Checks that the manual page renders with no warning and that its NAME line
# gives the whatis entry. Usage: man_page.sh PAGE [NAME] (talvirune.1 or
# NAME.1, plain or gzipped)
set -euo pipefail
page=$1 name=${2:-talvirune}
failures=0
fail() {
    printf 'FAIL: %s\n' "$*" >&2
    failures=$((failures + 1))
}

warnings=$(zcat -f "$page" | groff -man -ww -z -Tutf8 2>&1)
[ -z "$warnings" ] || fail "groff: $warnings"
warnings=$(LC_ALL=C.UTF-8 MANWIDTH=80 man --warnings -l "$page" 2>&1 >/dev/null)
[ -z "$warnings" ] || fail "man: $warnings"
whatis=$(lexgrog "$page" || true)
# whatis shows this line as it is: no escape may be left in it.
[[ $whatis == *"\"$name - "* && $whatis != *\\* && $whatis != *'[u'* ]] || fail "lexgrog: $whatis"

[ "$failures" -eq 0 ] || exit 1
echo "manual page: ok"
