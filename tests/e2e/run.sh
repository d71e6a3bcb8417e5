#!/usr/bin/env bash
# End-to-end suite: runs the built program as a user would, against the fake
# service over real TLS at https://talvirune.fr, inside private mount and
# network namespaces (see lib.sh). Nothing outside them is touched.
#
#   run.sh TALVIRUNE FAKE_SERVICE SAMPLE_IMAGES
#
# Exit status: 0 all passed, 1 a check failed, 77 skipped (not root, or no
# unshare here).

here=$(cd "$(dirname "$0")" && pwd)
# shellcheck source=lib.sh
source "$here/lib.sh"
enter_namespace "$0" "$@"

set -euo pipefail
if [ $# -ne 3 ]; then
    echo "usage: run.sh TALVIRUNE FAKE_SERVICE SAMPLE_IMAGES" >&2
    exit 2
fi
TALVIRUNE=$(realpath "$1")
FAKE_SERVICE=$(realpath "$2")
SAMPLE_IMAGES=$(realpath "$3")

work=$(mktemp -d /tmp/talvirune-e2e.XXXXXX)
service_pid=
cleanup() {
    if [ -n "$service_pid" ]; then
        kill "$service_pid" 2>/dev/null || true
        wait "$service_pid" 2>/dev/null || true
    fi
    rm -rf "$work"
}
trap cleanup EXIT

make_world "$work"
mkdir -p "$work/files"
"$SAMPLE_IMAGES" "$work/files"
printf 'ceci est du texte, pas une image\n' >"$work/files/notes.jpg"

failures=0
checks=0

# ------------------------------------------------------------ the harness

pass() { checks=$((checks + 1)); }
fail() {
    checks=$((checks + 1))
    failures=$((failures + 1))
    echo "FAIL [$scenario]: $*" >&2
}

# start_service [FAKE_SERVICE OPTIONS...]: a fresh service, with the server
# certificate unless --cert/--key are given.
start_service() {
    stop_service
    rm -f "$work/ready"
    : >"$work/requests.log"
    local tls=(--cert "$CERTS/server.pem" --key "$CERTS/server.key")
    if [[ " $* " == *" --cert "* ]]; then
        tls=()
    fi
    "$FAKE_SERVICE" "${tls[@]}" --listen 127.0.0.1:443 --listen 127.0.0.1:8443 \
        --ready "$work/ready" --log "$work/requests.log" "$@" &
    service_pid=$!
    local tries
    for tries in $(seq 200); do
        if [ -f "$work/ready" ]; then
            return 0
        fi
        kill -0 "$service_pid" 2>/dev/null || break
        sleep 0.02
    done
    echo "the fake service did not start" >&2
    exit 1
}

stop_service() {
    if [ -n "$service_pid" ]; then
        kill "$service_pid" 2>/dev/null || true
        wait "$service_pid" 2>/dev/null || true
        service_pid=
    fi
}

# tv ARGS...: runs the program; stdout in $work/out, stderr in $work/err,
# exit status in $status.
tv() {
    set +e
    "$TALVIRUNE" "$@" >"$work/out" 2>"$work/err"
    status=$?
    set -e
}

# expect STATUS ARGS... <<<EXPECTED_STDOUT: runs the program and checks its
# exit status, its whole stdout byte for byte and an empty stderr.
expect() {
    local want=$1
    shift
    cat >"$work/expected"
    tv "$@"
    if [ "$status" != "$want" ]; then
        fail "talvirune $*: exit status $status, expected $want"
    elif ! diff -u "$work/expected" "$work/out" >"$work/diff"; then
        fail "talvirune $*: stdout differs"
        cat "$work/diff" >&2
    elif [ -s "$work/err" ]; then
        fail "talvirune $*: unexpected stderr: $(cat "$work/err")"
    else
        pass
    fi
}

# same WHAT ACTUAL EXPECTED
same() {
    if [ "$2" == "$3" ]; then
        pass
    else
        fail "$1: got '$2', expected '$3'"
    fi
}

# What the service saw: jq FILTER applied to the request log (one JSON
# object per request), slurped into an array.
requests() { jq -c -s "$1" "$work/requests.log"; }
last_request() { requests ".[-1] | $1"; }
request_count() { wc -l <"$work/requests.log" | tr -d ' '; }

# check_token_file PATH: mode 0600 in a folder of mode 0700, holding the
# bare token the service issued (40 hex digits, nothing added).
check_token_file() {
    local file=$1
    if [ ! -f "$file" ]; then
        fail "no token file at $file"
        return
    fi
    same "token file mode" "$(stat -c %a "$file")" 600
    same "token folder mode" "$(stat -c %a "$(dirname "$file")")" 700
    if grep -qE '^[0-9a-f]{40}$' "$file" && [ "$(wc -c <"$file")" -eq 40 ]; then
        pass
    else
        fail "token file content: $(od -c "$file" | head -3)"
    fi
}

# ok_output: the success value of commands whose reply is empty.
ok_output='{
  "ok": true
}'

no_token='{
  "detail": "Aucun jeton. Lance une fois : talvirune login --email EMAIL --password MOT_DE_PASSE"
}'

# Every command that needs the token, one per line, with valid arguments.
signed_in_commands=(
    "me"
    "me listings"
    "listings list"
    "listings get cabinet-a-louer-a-lyon"
    "listings create --category autres --title T --description D --country belgique --city Liège --email a@exemple.be"
    "listings update cabinet-a-louer-a-lyon --title T"
    "listings archive cabinet-a-louer-a-lyon"
    "listings restore cabinet-a-louer-a-lyon"
    "listings delete cabinet-a-louer-a-lyon"
    "images add cabinet-a-louer-a-lyon --file $work/files/photo.jpg"
    "images order cabinet-a-louer-a-lyon 1 --order 0"
    "images delete cabinet-a-louer-a-lyon 1"
    "contact send --email a@exemple.fr --message Bonjour"
    "messages list"
    "messages get 1"
    "messages delete 1"
    "tracking list"
    "users list"
    "users get 1"
    "users create --email n@exemple.fr --password 12345678"
    "users update 2 --is-active true"
    "users send-password-reset 2"
)

source "$here/scenarios.sh"

# ----------------------------------------------------------------- run all

for scenario in ordinary_day admin_day refusals transport_failures redirects; do
    "scenario_$scenario"
    stop_service
done

if [ "$failures" -ne 0 ]; then
    echo "e2e: $failures of $checks checks failed" >&2
    exit 1
fi
echo "e2e: all $checks checks passed"
