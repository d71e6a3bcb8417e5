#!/usr/bin/env bash
# The bound on a call's text, driven by the official MCP client
# (tests/mcp/client.mjs): a listing whose description, a stranger's text, is
# 5.5 MB would make a reply line past the 10 MiB at which the client drops
# the whole session. Read, it is a failure that says its size and how to ask
# for less; changed, a success that says the change was made; and the
# session goes on.
# shellcheck source-path=SCRIPTDIR source=../harness.sh
source "$(dirname "$0")/../harness.sh"

need_mcp_client
toulouse=remplacement-osteopathe-a-toulouse

start_service --long-description "$toulouse=5500000"
sign_in marie

# The size said is that of the text a model would have read: what the
# command line prints, written compactly, before the change and after it.
compact_size() { jq -c . "$work/out" | head -c -1 | wc -c; }
tv listings get "$toulouse"
before=$(compact_size)
same "read: large" "$(jq '.description | length' "$work/out")" 5500000

jq -n --arg t "$toulouse" '[
  {name: "listings_get", arguments: {slug: $t}},
  {name: "listings_update", arguments: {slug: $t, price: 950}},
  {name: "listings_get", arguments: {slug: "cabinet-a-louer-a-lyon"}}
]' >"$work/calls.json"
: >"$work/requests.log"
run_mcp_client "$work/calls.json" "$work/mcp.json"
mcp() { jq -c "$1" "$work/mcp.json"; }
result() { mcp ".results[$1].result"; }

same "every call answered" "$(mcp '[.results[] | has("result")]')" '[true,true,true]'
same "the session goes on" "$(mcp .connected)" true

same "read: a usage failure with its size" \
    "$(result 0 | jq -c '[.isError, .structuredContent.kind, .structuredContent.result_bytes, .structuredContent.max_result_bytes]')" \
    "[true,\"usage\",$before,102400]"
same "read: says how to ask for less" \
    "$(result 0 | jq -c '.content[0].text | [startswith("usage : Résultat trop grand : '"$before"' octets"), test("jq"), test("limit et offset")]')" \
    '[true,true,true]'
same "read: the text is the error after its heading" \
    "$(result 0 | jq '.content[0].text == "usage : " + .structuredContent.error')" true

# The change was made, and the success says so without the listing.
same "change: a success" "$(result 1 | jq -c '[.isError, (.structuredContent | keys)]')" \
    '[false,["max_result_bytes","notice","result_bytes"]]'
same "change: its notice" \
    "$(result 1 | jq -c '[(.content[0].text | startswith("Modification faite")), .content[0].text == .structuredContent.notice]')" \
    '[true,true]'
same "change: sent once" "$(requests '[.[] | select(.method == "PATCH") | .body]')" '[{"price":950}]'
tv listings get "$toulouse"
same "change: made" "$(jq .price "$work/out")" 950
same "change: the size of its result" "$(result 1 | jq '.structuredContent.result_bytes')" "$(compact_size)"

# Below the bound, nothing changes.
tv listings get cabinet-a-louer-a-lyon
same "below the bound" "$(result 2 | jq -j '.content[0].text')" "$(jq -c . "$work/out")"

# The operator's bound: at most 3 MiB, refused at start past it.
set +e
"$TALVIRUNE_MCP" --max-result-bytes 3145729 </dev/null >"$work/out" 2>"$work/err"
status=$?
set -e
same "bound past 3 MiB: refused" "$status $(head -1 "$work/err")" \
    "2 talvirune-mcp : valeur refusée pour --max-result-bytes : « 3145729 » n'est pas compris entre 1 et 3145728 (3 Mio : la ligne d'un appel porte son texte deux fois, échappé, et les clients MCP refusent une ligne de 10 Mio)"
same "bound past 3 MiB: nothing served" "$(cat "$work/out")" ""
