#!/usr/bin/env bash
# End-to-end suite: runs the built program as a user would, against the fake
# service over real TLS at https://talvirune.fr, inside private mount and
# network namespaces (see scripts/lib/world.sh). Nothing outside them is
# touched.
#
#   run.sh TALVIRUNE FAKE_SERVICE SAMPLE_IMAGES [CASE...]
#
# Runs every case of cases/ (or the named ones, e.g. `images`), each in a
# process of its own with harness.sh. Exit status: 0 all passed, 1 a check
# failed, 77 skipped (no namespaces to be had here: see
# scripts/lib/world.sh).
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
# shellcheck source=SCRIPTDIR/../../scripts/lib/world.sh
source "$here/../../scripts/lib/world.sh"
enter_namespace "$0" "$@"

if [ $# -lt 3 ]; then
    echo "usage: run.sh TALVIRUNE FAKE_SERVICE SAMPLE_IMAGES [CASE...]" >&2
    exit 2
fi
TALVIRUNE=$(realpath "$1")
FAKE_SERVICE=$(realpath "$2")
SAMPLE_IMAGES=$(realpath "$3")
shift 3
cases=("$@")
if [ ${#cases[@]} -eq 0 ]; then
    for file in "$here"/cases/*.sh; do
        cases+=("$(basename "$file" .sh)")
    done
fi

work=$(mktemp -d /tmp/talvirune-e2e.XXXXXX)
trap 'rm -rf "$work"' EXIT

make_world "$work"
export TALVIRUNE FAKE_SERVICE CERTS E2E_FILES=$work/files
mkdir -p "$E2E_FILES"
"$SAMPLE_IMAGES" "$E2E_FILES"
printf 'ceci est du texte, pas une image\n' >"$E2E_FILES/notes.jpg"

checks=0
failures=0
for name in "${cases[@]}"; do
    mkdir -p "$work/$name"
    E2E_WORK=$work/$name E2E_RESULT=$work/$name.result bash "$here/cases/$name.sh" || true
    if [ -f "$work/$name.result" ]; then
        read -r case_checks case_failures <"$work/$name.result"
    else
        echo "FAIL [$name]: no result" >&2
        case_checks=0 case_failures=1
    fi
    echo "e2e [$name]: $case_checks checks, $case_failures failed"
    checks=$((checks + case_checks))
    failures=$((failures + case_failures))
done

if [ "$failures" -ne 0 ]; then
    echo "e2e: $failures of $checks checks failed" >&2
    exit 1
fi
echo "e2e: all $checks checks passed in ${#cases[@]} cases"
