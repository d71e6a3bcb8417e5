#!/usr/bin/env bash
# The `jq` argument of talvirune-mcp's tools, driven by the official MCP
# client (tests/mcp/jq.mjs): the program's value in place of the command's,
# the same requests as without it, a program that does not compile sending
# nothing, a program that reaches nothing but its value, a failure after a
# change that is no failure, and runaways stopped while pings are answered
# and the session stays connected.
# shellcheck source-path=SCRIPTDIR source=../harness.sh
source "$(dirname "$0")/../harness.sh"

need_mcp_client
toulouse=remplacement-osteopathe-a-toulouse
lyon=cabinet-a-louer-a-lyon

start_service
sign_in marie

jq -n --arg t "$toulouse" --arg l "$lyon" '[
  {name: "listings_list", arguments: {}},
  {name: "listings_list", arguments: {jq: ".results | map({slug, title})"}},
  {name: "listings_list", arguments: {jq: ".results[] | .slug"}},
  {name: "listings_list", arguments: {jq: ".results[] | select(.city == \"Lyon\") | .slug"}},
  {name: "listings_list", arguments: {jq: ".results[] | select(.city == \"Nantes\")"}},
  {name: "listings_get", arguments: {slug: $l, jq: "{slug, price}"}},
  {name: "listings_update", arguments: {slug: $t, price: 1300}},
  {name: "listings_update", arguments: {slug: $t, price: 1300, jq: "{slug, price}"}},
  {name: "listings_update", arguments: {slug: $t, price: 1400, jq: ".["}},
  {name: "listings_update", arguments: {slug: $t, price: 1500, jq: "error(\"boom\")"}},
  {name: "me", arguments: {jq: "$ENV"}},
  {name: "me", arguments: {jq: "env"}},
  {name: "me", arguments: {jq: "import \"x\" as $x; $x"}},
  {name: "me", arguments: {jq: "include \"x\"; leak"}},
  {name: "me", arguments: {jq: "input"}},
  {name: "me", arguments: {jq: "[input_filename, get_search_list]"}}
]' >"$work/calls.json"
jq -n '[
  {name: "listings_list", arguments: {jq: "def f: f; f"}},
  {name: "me", arguments: {jq: "[range(1e12)]"}}
]' >"$work/runaways.json"

# A secret in the server's environment, and files a module would be read
# from beside it.
mkdir -p "$work/beside"
echo '{"leak": "s3cr3t from x.json"}' >"$work/beside/x.json"
echo 'def leak: "s3cr3t from x.jq";' >"$work/beside/x.jq"
set +e
(cd "$work/beside" && TALVIRUNE_E2E_SECRET=s3cr3t-in-the-environment \
    node "$MCP_CLIENT_DIR/jq.mjs" "$TALVIRUNE_MCP" "$work/calls.json" "$work/runaways.json") \
    >"$work/jq.json" 2>"$work/jq.err"
status=$?
set -e
[ "$status" = 0 ] || abort "the MCP client failed ($status): $(cat "$work/jq.err")"
seen() { jq -c "$1" "$work/jq.json"; }
result() { seen ".results[$1].result"; }
text() { seen ".results[$1].result.content[0].text | fromjson"; }

# The program's value, in the text and, for an object, as structuredContent.
same "a list" "$(text 1)" "$(result 0 | jq -c '.structuredContent.results | map({slug, title})')"
same "a list: text only" "$(result 1 | jq -c '[.isError, has("structuredContent")]')" '[false,false]'
same "several values: an array" "$(text 2)" "$(result 0 | jq -c '[.structuredContent.results[].slug]')"
same "one value: as it is" "$(text 3)" "\"$lyon\""
same "no value: an empty array" "$(text 4)" '[]'
same "a get" "$(result 5 | jq -c '.structuredContent')" "{\"price\":900,\"slug\":\"$lyon\"}"
same "a change" "$(result 7 | jq -c '.structuredContent')" "{\"price\":1300,\"slug\":\"$toulouse\"}"

# Refused before anything is sent.
same "does not compile" "$(result 8 | jq -c '[.isError, .structuredContent.kind]')" '[true,"usage"]'
# shellcheck disable=SC2016  # jq's own words
same "does not compile: jq's message" "$(result 8 | jq -r '.content[0].text' | head -1)" \
    'usage : jq: error: syntax error, unexpected $end (Unix shell quoting issues?) at <top-level>, line 1:'

# A change made is never a failure, whatever befalls the program after it.
same "failing after a change" "$(result 9 | jq -c '[.isError, .structuredContent.changed, .structuredContent.reason]')" \
    '[false,true,"jq: error: boom"]'

# The same requests as without the program; none for the one refused.
same "the same reads" "$(requests '[.[] | select(.method == "GET" and .path == "/api/listings") | .target] | unique | length')" 1
same "the same changes" "$(requests '[.[] | select(.method == "PATCH") | .body]')" \
    '[{"price":1300},{"price":1300},{"price":1500}]'

# Nothing but the value: no environment, no file, no other input.
same "confined: \$ENV, env" "$(seen '[.results[10, 11].result.structuredContent]')" '[{},{}]'
same "confined: modules" "$(seen '[.results[12, 13].result.structuredContent.kind]')" '["usage","usage"]'
same "confined: input" "$(result 14 | jq -c '.structuredContent.kind')" '"usage"'
same "confined: input_filename" "$(text 15)" '[null,[]]'
same "confined: no secret" "$(grep -c s3cr3t "$work/jq.json" || true)" 0

# Runaways end with their failure within their bounds, pings answered
# meanwhile, and the session still serves.
same "runaways: usage failures" "$(seen '[.runaways[].result.structuredContent.kind]')" '["usage","usage"]'
same "runaway: timed out" "$(seen '.runaways[0].result.structuredContent.error')" '"Le programme jq a dépassé 2 s d'"'"'exécution."'
same "runaways: within their bound" "$(seen '[.runaways[].ms < 10000] | all')" true
same "pings answered meanwhile" "$(seen '.pingsDuring > 0')" true
same "still connected" "$(seen '.after.result.content[0].text')" '"\"marie.dupont@exemple.fr\""'
echo "e2e [$case_name]: runaways answered in $(seen '[.runaways[].ms]') ms, $(seen .pingsDuring) pings meanwhile" >&2
