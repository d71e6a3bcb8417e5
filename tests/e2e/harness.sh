# shellcheck shell=bash disable=SC2034  # the cases use what it defines
# The harness every case of the end-to-end suite sources (cases/*.sh), after
# `set -euo pipefail`. run.sh runs each case in a process of its own inside
# the namespaces, with:
#   TALVIRUNE, FAKE_SERVICE  the programs
#   CERTS                    the certificates made by make_world
#                            (scripts/lib/world.sh)
#   E2E_FILES                sample files to upload
#   E2E_WORK                 a folder of the case's own
#   E2E_RESULT               where the case writes "CHECKS FAILURES" at exit
#
# A check is one call of expect, expect_that, same, holds or one of the three
# of check_token_file. Set-up steps (sign_in) are not checks: the case stops
# when one fails.

e2e_folder=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
# shellcheck source=SCRIPTDIR/../../scripts/lib/world.sh
source "$e2e_folder/../../scripts/lib/world.sh"
case_name=$(basename "$0" .sh)
work=$E2E_WORK
files=$E2E_FILES
checks=0
failures=0

pass() { checks=$((checks + 1)); }
fail() {
    checks=$((checks + 1))
    failures=$((failures + 1))
    echo "FAIL [$case_name]: $*" >&2
}

# A case that stops early fails, whatever it checked before.
finish() {
    local code=$?
    stop_service
    if [ "$code" -ne 0 ]; then
        failures=$((failures + 1))
        echo "FAIL [$case_name]: stopped early with status $code" >&2
    fi
    echo "$checks $failures" >"$E2E_RESULT"
    [ "$failures" -eq 0 ] || exit 1
}
trap finish EXIT

abort() {
    echo "[$case_name] set-up failed: $*" >&2
    exit 1
}

# ------------------------------------------------------------ the service

# start_service [FAKE_SERVICE OPTIONS...]: a fresh service, with the server
# certificate unless --cert/--key are given, its clock on the cases' fixed
# date unless --now is given, so that the dates they expect never move.
start_service() {
    stop_service
    : >"$work/requests.log"
    local tls=(--cert "$CERTS/server.pem" --key "$CERTS/server.key")
    if [[ " $* " == *" --cert "* ]]; then
        tls=()
    fi
    launch_service "$FAKE_SERVICE" "$work/ready" "${tls[@]}" --listen 127.0.0.1:443 \
        --listen 127.0.0.1:8443 --log "$work/requests.log" --now 2026-09-15T10:00:00Z "$@" ||
        abort "the fake service did not start"
}

# What the service saw: jq FILTER applied to the request log (one JSON
# object per request), slurped into an array.
requests() { jq -c -s "$1" "$work/requests.log"; }
last_request() { requests ".[-1] | $1"; }
request_count() { wc -l <"$work/requests.log" | tr -d ' '; }

# ------------------------------------------------------------ the program

# need_mcp_client: the cases of talvirune-mcp need TALVIRUNE_MCP, the
# server, and MCP_CLIENT_DIR, where npm ci installed the official client.
need_mcp_client() {
    if [ -z "${TALVIRUNE_MCP:-}" ] || [ ! -d "${MCP_CLIENT_DIR:-}/node_modules/@modelcontextprotocol/sdk" ]; then
        abort "TALVIRUNE_MCP and MCP_CLIENT_DIR (with the SDK installed by npm ci) must be given"
    fi
}

# run_mcp_client CALLS OUTPUT [SERVER ARGS...]: the official client runs the
# calls of the file CALLS through the server started with SERVER ARGS, its
# report in OUTPUT; the case ends if the client fails.
run_mcp_client() {
    local calls=$1 output=$2
    shift 2
    set +e
    node "$MCP_CLIENT_DIR/client.mjs" "$TALVIRUNE_MCP" "$calls" "$@" >"$output" 2>"$work/mcp.err"
    status=$?
    set -e
    [ "$status" = 0 ] || abort "the MCP client failed ($status): $(cat "$work/mcp.err")"
}

# tv ARGS...: runs the program; stdout in $work/out, stderr in $work/err,
# exit status in $status.
tv() {
    set +e
    "$TALVIRUNE" "$@" >"$work/out" 2>"$work/err"
    status=$?
    set -e
}

# The accounts the service is seeded with.
declare -A emails=([marie]=marie.dupont@exemple.fr [admin]=admin@talvirune.fr)
declare -A passwords=([marie]=motdepasse [admin]=admin-secret)

# sign_in NAME: signs in as marie or admin, with a home folder of the
# account's own (the token under $HOME/.config).
sign_in() {
    export HOME=$work/home/$1
    unset XDG_CONFIG_HOME
    tv login --email "${emails[$1]}" --password "${passwords[$1]}"
    [ "$status" = 0 ] || abort "login as $1: $(cat "$work/out")"
}

# --------------------------------------------------------------- checks

# json FILTER [JQ OPTIONS...]: the expected output FILTER builds with the
# definitions of expected.jq and those a case puts in $jq_defs, rendered as
# the program renders JSON.
jq_defs=
json() {
    jq -n -S -L "$e2e_folder" "${@:2}" "include \"expected\"; $jq_defs $1"
}

# expect STATUS ARGS... <<<EXPECTED_STDOUT: runs the program and checks its
# exit status, its whole stdout byte for byte and an empty stderr.
expect() {
    local want=$1
    shift
    cat >"$work/expected"
    tv "$@"
    judge "$want" "$*" diff -u "$work/expected" "$work/out"
}

# expect_that STATUS PREDICATE ARGS...: the same with a jq PREDICATE on the
# stdout instead of its bytes, where only its shape is the program's doing.
expect_that() {
    local want=$1 predicate=$2
    shift 2
    tv "$@"
    judge "$want" "$*" stdout_holds "$predicate"
}

# judge STATUS WORDS COMPARISON...: one check of the run just made.
judge() {
    local want=$1 what="talvirune $2"
    shift 2
    if [ "$status" != "$want" ]; then
        fail "$what: exit status $status, expected $want"
    elif ! "$@" >"$work/diff" 2>&1; then
        fail "$what: stdout is not as expected"
        cat "$work/diff" >&2
    elif [ -s "$work/err" ]; then
        fail "$what: unexpected stderr: $(cat "$work/err")"
    else
        pass
    fi
}

stdout_holds() {
    if ! jq -e "$1" "$work/out" >/dev/null; then
        echo "stdout: $(cat "$work/out")"
        echo "does not satisfy: $1"
        return 1
    fi
}

# holds WHAT PREDICATE: the last run's stdout satisfies the jq PREDICATE.
holds() {
    if stdout_holds "$2" >"$work/diff"; then
        pass
    else
        fail "$1: $(cat "$work/diff")"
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

# The program's own replies, kept byte for byte: they pin the output format.
ok_output='{
  "ok": true
}'
no_token='{
  "detail": "Aucun jeton. Lance une fois : talvirune login --email EMAIL --password MOT_DE_PASSE"
}'
