#!/usr/bin/env bash
# Benchmarks talvirune against curl on the same local TLS setup: nginx with
# fixed replies at https://talvirune.fr inside private namespaces, trusting
# the system's roots plus a test CA (see scripts/lib/world.sh).
#
#   bench/run.sh [BUILD_DIR]     (default: build-bench, configured here)
#
# BENCH_TALVIRUNE names a program to measure instead of building one (to
# compare two builds), BENCH_TALVIRUNE_MCP its server (by default beside
# it); BENCH_CASES picks among "me listings big hostile upload mcp write jq
# mcpjq" (default: all).
#
# Needs root; installs what it needs first (scripts/install-deps bench).
# Prints a Markdown table; raw hyperfine JSON is kept in $BENCH_OUT (default
# /tmp/talvirune-bench).
set -euo pipefail
[ -n "${BENCH_TRACE:-}" ] && set -x
here=$(cd "$(dirname "$0")" && pwd)
repo=$(dirname "$here")
# shellcheck source=SCRIPTDIR/../scripts/lib/world.sh
source "$repo/scripts/lib/world.sh"

# Packages and the build come outside the namespace, which has no network.
if [ -z "${TALVIRUNE_NAMESPACED:-}" ]; then
    "$repo/scripts/install-deps" bench
    if [ -z "${BENCH_TALVIRUNE:-}" ]; then
        build=${1:-$repo/build-bench}
        cmake -S "$repo" -B "$build" -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF >/dev/null
        cmake --build "$build" -j"$(nproc)" --target talvirune talvirune-mcp talvirune-jq-helper \
            talvirune-jq-bench >/dev/null
        export BENCH_TALVIRUNE=$build/talvirune
    fi
fi
BENCH_TALVIRUNE_MCP=${BENCH_TALVIRUNE_MCP:-$(dirname "$BENCH_TALVIRUNE")/talvirune-mcp}
export BENCH_TALVIRUNE_MCP
# The jq engine's bench and helper, from the same build.
BENCH_JQ_DIR=${BENCH_JQ_DIR:-$(dirname "$BENCH_TALVIRUNE")}
export BENCH_JQ_DIR
WORLD_SYSTEM_ROOTS=1
export WORLD_SYSTEM_ROOTS
enter_namespace "$0" "$@"

out=${BENCH_OUT:-/tmp/talvirune-bench}
mkdir -p "$out"
work=$(mktemp -d /tmp/talvirune-bench-work.XXXXXX)
cleanup() {
    stop_service
    rm -rf "$work"
}
trap cleanup EXIT
make_world "$work"

# ---- fixed replies
mkdir -p "$work/www/api"
printf '{"date_joined":"2026-02-27T10:00:00Z","email":"marie.dupont@exemple.fr","id":2,"is_active":true,"is_staff":false}' \
    >"$work/www/api/me"
"$here/make_listings.sh" >"$work/www/api/listings"
# Two hostile shapes that cost a depth check which rescans its parents a
# quadratic time: a million empty objects, and an object of 200,000 members.
mkdir -p "$work/www/api/users"
jq -cn '[range(1000000) | {}]' >"$work/www/api/users/1"
jq -cn '[range(200000) | {key: "m\(.)", value: .}] | from_entries' >"$work/www/api/users/2"
# Big replies: a page three times as large, and one of about 200 MB (ten
# pages in an array), under the 256 MiB bound.
"$here/make_listings.sh" 16000 >"$work/www/api/users/3"
{
    printf '['
    for i in 1 2 3 4 5 6 7 8 9 10; do
        [ "$i" = 1 ] || printf ','
        cat "$work/www/api/listings"
    done
    printf ']'
} >"$work/www/api/users/4"
# A page of about 45 MB whose count is 0e400, a number RapidJSON's own
# reading refuses but the JSON library reads (as 0.0): it once sent the
# whole reply through the JSON library's tree.
"$here/make_listings.sh" 12600 | sed 's/^{"count":12600,/{"count":0e400,/' >"$work/www/api/users/5"
# The last field of a log line is nginx's number for its connection.
if ! launch_nginx "$work/nginx" "\$request_method \$uri \$status \$request_time \$connection" <<CONF; then
        listen 127.0.0.1:443 ssl;
        root $work/www;
        location ~ ^/api/listings/[^/]+/images\$ {
            return 201 '{"id":1,"order":0,"url":"/media/annonces/x/1.jpg"}';
        }
        location ~ ^/api/listings/[^/]+/archive\$ {
            return 200 '{"status":"archived"}';
        }
CONF
    cat "$work/nginx/error.log" >&2
    echo "bench: nginx did not start" >&2
    exit 1
fi

export HOME=$work/home
mkdir -p "$HOME/.config/talvirune" && chmod 700 "$HOME/.config/talvirune"
token=0123456789abcdef0123456789abcdef01234567
printf '%s' "$token" >"$HOME/.config/talvirune/token"
big=$work/grande.jpg
truncate -s 1G "$big"
mid=$work/moyenne.jpg
truncate -s 64M "$mid"

tv=$BENCH_TALVIRUNE
origin=https://talvirune.fr
auth="-A talvirune -H 'Authorization: Bearer $token'"
me_curl="curl -s $auth $origin/api/me"
list_curl="curl -s $auth '$origin/api/listings?limit=20&offset=0' | jq -S ."
upload_curl="curl -s $auth -H Expect: -F image=@FILE $origin/api/listings/x/images"

# Sanity: every contender gets the same answer.
"$tv" me | jq -e '.id == 2' >/dev/null
cmp <("$tv" listings list) <(bash -c "$list_curl")
"$tv" images add x --file "$mid" | jq -e '.id == 1' >/dev/null
"$tv" users get 1 | jq -e 'length == 1000000' >/dev/null
"$tv" users get 2 | jq -e 'length == 200000' >/dev/null

# wanted CASE: whether BENCH_CASES asks for CASE.
wanted() {
    [[ " ${BENCH_CASES:-me listings big hostile upload mcp write jq mcpjq} " == *" $1 "* ]]
}

# mcp_calls TOOL ARGUMENTS: the lines a host writes to the server: its
# initialize, then 100 calls of TOOL with ARGUMENTS (a JSON object).
mcp_calls() {
    local i
    printf '%s\n' '{"jsonrpc":"2.0","id":0,"method":"initialize","params":{"protocolVersion":"2025-11-25","capabilities":{},"clientInfo":{"name":"bench","version":"1"}}}'
    for i in $(seq 100); do
        printf '{"jsonrpc":"2.0","id":%d,"method":"tools/call","params":{"name":"%s","arguments":%s}}\n' "$i" "$1" "$2"
    done
}
# mcp_driver: the path of a host that writes each line once the answer to
# the one before has come (mcp_driver.cpp), built at the first call.
mcp_driver() {
    local driver=$work/mcp-driver
    [ -x "$driver" ] || g++ -O2 -std=c++20 -o "$driver" "$here/mcp_driver.cpp"
    echo "$driver"
}
# connections_during COMMAND: the connections nginx's log shows for one run
# of COMMAND.
connections_during() {
    : >"$work/nginx/access.log"
    bash -c "$1" >/dev/null
    awk '{print $NF}' "$work/nginx/access.log" | sort -u | wc -l
}

# peak_kib COMMAND: median over 5 runs of /usr/bin/time -v's maximum RSS
# (for a pipeline, the largest process in it).
peak_kib() {
    local i
    for i in 1 2 3 4 5; do
        # A failing command still has a peak to report.
        { /usr/bin/time -v bash -c "$1 >/dev/null" || true; } 2>&1 | awk -F': ' '/Maximum resident set size/ {print $2}'
    done | sort -n | sed -n 3p
}
# median_ms FILE NAME: hyperfine's median for that command, in milliseconds.
median_ms() {
    jq -r --arg n "$2" '.results[] | select(.command == $n) | .median * 10000 | round / 10' "$1"
}
# cpu_ms FILE NAME: hyperfine's mean user + system time, in milliseconds
# (steadier than wall time on a busy machine).
cpu_ms() {
    jq -r --arg n "$2" '.results[] | select(.command == $n) | (.user + .system) * 1000 | round' "$1"
}
# row FILE NAME COMMAND BASE_MS BASE_KIB
row() {
    local ms kib
    ms=$(median_ms "$1" "$2")
    kib=$(peak_kib "$3")
    printf '| %s | %s | %s | %s | %s | %s |\n' "${2//|/\\|}" "$ms" "$(jq -n "$ms / $4 * 100 | round / 100")" \
        "$(cpu_ms "$1" "$2")" \
        "$(jq -n "$kib / 1024 * 10 | round / 10")" "$(jq -n "($kib - $5) / 1024 * 10 | round / 10")"
}
# interleave FILE ROUNDS [HYPERFINE_OPTION]... -n NAME COMMAND...: ROUNDS
# runs of each command, taking turns (one run of each per round), after one
# discarded warm-up round, so that a machine whose speed drifts slows every
# command alike. FILE gets the rounds together in hyperfine's JSON shape.
interleave() {
    local file=$1 rounds=$2 round
    shift 2
    hyperfine --runs 1 "$@" >/dev/null
    for round in $(seq "$rounds"); do
        hyperfine --runs 1 --export-json "$file.$round" "$@" >/dev/null
    done
    local parts=()
    for round in $(seq "$rounds"); do parts+=("$file.$round"); done
    jq -s '{results: [range(0; .[0].results | length) as $i | [.[].results[$i]]
        | {command: .[0].command, times: map(.times[0]),
           user: (map(.user) | add / length), system: (map(.system) | add / length)}
        | .median = (.times | sort | if length % 2 == 1 then .[length / 2 | floor]
                                     else (.[length / 2 - 1] + .[length / 2]) / 2 end)]}' \
        "${parts[@]}" >"$file"
    rm -f "${parts[@]}"
}
# compare TITLE FILE BASE_NAME BASE_COMMAND [NAME COMMAND]...
compare() {
    local title=$1 file=$2 base_name=$3 base_command=$4
    shift 4
    local base_ms base_kib
    base_ms=$(median_ms "$file" "$base_name")
    base_kib=$(peak_kib "$base_command")
    printf '\n### %s\n\n| command | median ms | × %s | CPU ms | peak RSS MiB | Δ RSS MiB |\n|---|---|---|---|---|---|\n' \
        "$title" "${base_name//|/\\|}"
    row "$file" "$base_name" "$base_command" "$base_ms" "$base_kib"
    while [ $# -gt 0 ]; do
        row "$file" "$1" "$2" "$base_ms" "$base_kib"
        shift 2
    done
}

if wanted me; then
    interleave "$out/me.json" "${BENCH_RUNS:-40}" -N -n curl "$me_curl" -n talvirune "$tv me"
    compare "talvirune me vs curl" "$out/me.json" curl "$me_curl" \
        talvirune "$tv me"
fi

if wanted listings; then
    interleave "$out/listings.json" "${BENCH_LIST_RUNS:-10}" \
        -n "curl | jq -S ." "$list_curl" -n talvirune "$tv listings list"
    compare "listings list, $(du -m "$work/www/api/listings" | cut -f1) MB reply" "$out/listings.json" \
        "curl | jq -S ." "$list_curl" talvirune "$tv listings list"
fi

if wanted big; then
    # BENCH_BIG_IDS: the 57 MB page is 3, the 200 MB reply 4, the 45 MB page
    # with one number RapidJSON refuses 5.
    for id in ${BENCH_BIG_IDS:-3 4 5}; do
        # jq prints that zero as 0, talvirune as the JSON library does.
        cmp <("$tv" users get "$id") <(jq -S . "$work/www/api/users/$id" | sed '2s/^  "count": 0,$/  "count": 0.0,/')
        big_curl="curl -s $auth $origin/api/users/$id | jq -S ."
        interleave "$out/big-$id.json" "${BENCH_BIG_RUNS:-5}" \
            -n "curl | jq -S ." "$big_curl" -n talvirune "$tv users get $id"
        compare "users get, $(du -m "$work/www/api/users/$id" | cut -f1) MB reply" "$out/big-$id.json" \
            "curl | jq -S ." "$big_curl" talvirune "$tv users get $id"
    done
fi

if wanted hostile; then
    users_curl="curl -s $auth $origin/api/users/1 | jq -S ."
    members_curl="curl -s $auth $origin/api/users/2 | jq -S ."
    interleave "$out/hostile.json" "${BENCH_LIST_RUNS:-10}" \
        -n "curl | jq -S . (objects)" "$users_curl" -n "talvirune (objects)" "$tv users get 1" \
        -n "curl | jq -S . (members)" "$members_curl" -n "talvirune (members)" "$tv users get 2"
    compare "users get, $(du -k "$work/www/api/users/1" | cut -f1) kB reply: a million empty objects" \
        "$out/hostile.json" "curl | jq -S . (objects)" "$users_curl" "talvirune (objects)" "$tv users get 1"
    compare "users get, $(du -k "$work/www/api/users/2" | cut -f1) kB reply: an object of 200,000 members" \
        "$out/hostile.json" "curl | jq -S . (members)" "$members_curl" "talvirune (members)" "$tv users get 2"
fi

if wanted upload; then
    for file in "$mid" "$big"; do
        name=$(basename "$file")
        curl_cmd=${upload_curl/FILE/$file}
        # nginx answers at once and reads (discards) the whole body: its
        # $request_time in access.log is the transfer time.
        interleave "$out/upload-$name.json" "${BENCH_UPLOAD_RUNS:-5}" -N \
            -n curl "$curl_cmd" -n talvirune "$tv images add x --file $file"
        compare "images add, $(du -m --apparent-size "$file" | cut -f1) MiB file" "$out/upload-$name.json" curl "$curl_cmd" \
            talvirune "$tv images add x --file $file"
    done
fi

if wanted mcp; then
    # 100 calls of `me` through one server (after its initialize), each
    # written once the answer to the one before has come, as a host that
    # waits for each answer writes them, against 100 runs of the program.
    # BENCH_MCP_BASELINE names another server to measure beside it (a build
    # without the connection pool, say).
    calls=$work/mcp-calls
    mcp_calls me '{}' >"$calls"
    driver=$(mcp_driver)
    server_cmd="$driver $calls $BENCH_TALVIRUNE_MCP"
    runs_cmd="for i in \$(seq 100); do $tv me; done"
    servers=(-n "talvirune-mcp, 100 calls" "$server_cmd")
    rows=("talvirune-mcp, 100 calls" "$server_cmd")
    if [ -n "${BENCH_MCP_BASELINE:-}" ]; then
        baseline_cmd="$driver $calls $BENCH_MCP_BASELINE"
        servers+=(-n "baseline talvirune-mcp, 100 calls" "$baseline_cmd")
        rows+=("baseline talvirune-mcp, 100 calls" "$baseline_cmd")
    fi
    for cmd in "$server_cmd" ${BENCH_MCP_BASELINE:+"$baseline_cmd"}; do
        bash -c "$cmd" | jq -se '[.[1:][] | select(.result.structuredContent.id == 2)] | length == 100' >/dev/null
    done
    interleave "$out/mcp.json" "${BENCH_MCP_RUNS:-10}" -n "100 × talvirune me" "$runs_cmd" "${servers[@]}"
    compare "100 calls of me: one talvirune-mcp vs 100 runs of talvirune" "$out/mcp.json" \
        "100 × talvirune me" "$runs_cmd" "${rows[@]}"
fi

if wanted write; then
    # 100 calls of listings_archive, a write, through one server against 100
    # calls of me: a write goes on a connection of its own, closed after it,
    # so that the HTTP client never sends it twice, and pays a handshake;
    # the calls of me share one connection. nginx's log counts the
    # connections of one run of each.
    driver=$(mcp_driver)
    mcp_calls me '{}' >"$work/mcp-reads"
    mcp_calls listings_archive '{"slug":"x"}' >"$work/mcp-writes"
    reads_cmd="$driver $work/mcp-reads $BENCH_TALVIRUNE_MCP"
    writes_cmd="$driver $work/mcp-writes $BENCH_TALVIRUNE_MCP"
    bash -c "$writes_cmd" | jq -se '[.[1:][] | select(.result.structuredContent.status == "archived")] | length == 100' >/dev/null
    interleave "$out/write.json" "${BENCH_MCP_RUNS:-10}" -n "100 calls of me" "$reads_cmd" \
        -n "100 calls of listings_archive" "$writes_cmd"
    compare "100 writes vs 100 reads through one talvirune-mcp" "$out/write.json" \
        "100 calls of me" "$reads_cmd" "100 calls of listings_archive" "$writes_cmd"
    printf '\nConnections (nginx log): %s for 100 calls of me, %s for 100 calls of listings_archive\n' \
        "$(connections_during "$reads_cmd")" "$(connections_during "$writes_cmd")"
fi

if wanted jq; then
    # The engine alone, in-process: a page of 100 listings filtered by the
    # same program at every call, then by a new program at each call.
    "$here/make_listings.sh" 100 >"$work/listings-100.json"
    "$BENCH_JQ_DIR/bench/talvirune-jq-bench" "$BENCH_JQ_DIR/talvirune-jq-helper" "$work/listings-100.json" \
        "${BENCH_JQ_CALLS:-100}"
fi

if wanted mcpjq; then
    # 100 calls of listings_list through one server on a page of 100
    # listings: without jq, with the same program at every call (compiled
    # once by a warm helper), and with a new program at each call (compiled
    # at each). The page stands at the path of the 20 MB one meanwhile.
    mv "$work/www/api/listings" "$work/listings-5400.json"
    "$here/make_listings.sh" 100 >"$work/www/api/listings"
    driver=$(mcp_driver)
    mcp_calls listings_list '{"limit":100}' >"$work/mcp-plain"
    mcp_calls listings_list '{"limit":100,"jq":".results | map({slug, title})"}' >"$work/mcp-same"
    mcp_calls listings_list '{"limit":100,"jq":".results | map({slug, title}) | .[:N]"}' |
        awk '{ sub(/\[:N\]/, "[:" NR - 1 "]"); print }' >"$work/mcp-new"
    plain_cmd="$driver $work/mcp-plain $BENCH_TALVIRUNE_MCP"
    same_cmd="$driver $work/mcp-same $BENCH_TALVIRUNE_MCP"
    new_cmd="$driver $work/mcp-new $BENCH_TALVIRUNE_MCP"
    bash -c "$same_cmd" | jq -se '[.[1:][] | select(.result.isError == false)] | length == 100' >/dev/null
    bash -c "$new_cmd" | jq -se '[.[1:][] | .result.content[0].text | fromjson | length] | unique | length == 100' >/dev/null
    interleave "$out/mcpjq.json" "${BENCH_MCP_RUNS:-10}" -n "100 calls" "$plain_cmd" \
        -n "100 calls, the same jq" "$same_cmd" -n "100 calls, a new jq each" "$new_cmd"
    compare "100 calls of listings_list (100 listings) through one talvirune-mcp, with and without jq" \
        "$out/mcpjq.json" "100 calls" "$plain_cmd" "100 calls, the same jq" "$same_cmd" \
        "100 calls, a new jq each" "$new_cmd"
    mv "$work/listings-5400.json" "$work/www/api/listings"
fi
