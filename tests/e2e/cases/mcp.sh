#!/usr/bin/env bash
# talvirune-mcp driven by the official MCP client (tests/mcp/client.mjs):
# its tools and their schemas, and calls whose text is what the command
# line prints, with each failure's class and the requests the service got.
# shellcheck source-path=SCRIPTDIR source=../harness.sh
source "$(dirname "$0")/../harness.sh"

need_mcp_client
toulouse=remplacement-osteopathe-a-toulouse

start_service
sign_in marie

jq -n --arg t "$toulouse" --arg photo "$files/photo.jpg" '[
  {name: "me", arguments: {}},
  {name: "listings_list", arguments: {city: "Lyon", category: "locaux", since: "7d", limit: 5}},
  {name: "listings_list", arguments: {country: "belgique", q: "électrique", offset: 0}},
  {name: "listings_get", arguments: {slug: "cabinet-a-louer-a-lyon"}},
  {name: "images_add", arguments: {slug: $t, file: $photo}},
  {name: "listings_list", arguments: {status: "bogus"}},
  {name: "listings_get", arguments: {slug: "nexiste-pas"}},
  {name: "users_list", arguments: {q: "exemple"}},
  {name: "listings_list", arguments: {limit: "5"}},
  {name: "listings_update", arguments: {slug: $t, price: 1200.5}},
  {name: "listings_list", arguments: {is_external: true, limit: 5.0}},
  {name: "listings_list", arguments: {limit: 0}}
]' >"$work/calls.json"
: >"$work/requests.log"
run_mcp_client "$work/calls.json" "$work/mcp.json" --allow-dir "$files"
mcp() { jq -c "$1" "$work/mcp.json"; }
result() { mcp ".results[$1].result"; }
mcp_requests=$(requests '[.[] | [.method, .target, .headers.Authorization]]')
token=$(cat "$HOME/.config/talvirune/token")

same "server" "$(mcp '.server.name')" '"talvirune-mcp"'
same "tools capability only" "$(mcp '.capabilities | keys')" '["tools"]'
# The folders images_add may read come and go with the client's roots.
same "the list changes" "$(mcp '.capabilities.tools.listChanged')" true
same "images_add names its folder" \
    "$(mcp '.tools[] | select(.name == "images_add") | .description | endswith(" : '"$files"'.")')" true
same "schemas the SDK compiles" "$(mcp '.schemaErrors')" '[]'
same "not served" "$(mcp '[.tools[].name | select(. == "login" or . == "logout")]')" '[]'
same "some tools" \
    "$(mcp '[.tools[].name | select(. == "me" or . == "images_add" or . == "users_send_password_reset")]')" \
    '["me","images_add","users_send_password_reset"]'
same "unknown tool" "$(mcp '.unknownTool.code')" '-32602'
same "unknown tool: in French, with the tools" \
    "$(mcp '.unknownTool.message | test("outil inconnu « login »\\. Outils possibles : me, me_listings, ")')" true
same "price: one type per branch" \
    "$(mcp '.tools[] | select(.name == "listings_update") | .inputSchema.properties.price.anyOf | map(.type)')" \
    '["number","string"]'
same "arguments the SDK finds valid" "$(mcp '[.results[].valid]')" \
    '[true,true,true,true,true,false,true,true,false,true,true,false]'

# The schemas say what the commands need and how a host should title them.
same "create: required" "$(mcp '.tools[] | select(.name == "listings_create") | .inputSchema.required')" \
    '["category","title","description","country","city","email"]'
same "titles" "$(mcp '[.tools[] | select(.title == null or .title == "" or .annotations.title != .title)]')" '[]'
same "a title" "$(mcp '.tools[] | select(.name == "listings_list") | .title')" '"Lister les annonces"'

# Only the tools that add and never change or remove are not destructive.
same "destructive" "$(mcp '[.tools[] | select(.annotations.destructiveHint) | .name] | sort')" \
    '["images_delete","images_order","listings_archive","listings_delete","listings_restore","listings_update","messages_delete","users_update"]'
same "adding" "$(mcp '[.tools[].annotations | select(.readOnlyHint or .destructiveHint | not)] | length')" 5

# A call's text is what the command line prints for it, written compactly.
compare_text() {
    local what=$1 index=$2
    shift 2
    tv "$@"
    same "$what: text" "$(result "$index" | jq -j '.content[0].text')" "$(jq -c . "$work/out")"
}
# A failure's text begins with its class and status: a model reads the text.
compare_failure() {
    local what=$1 index=$2 heading=$3
    shift 3
    tv "$@"
    same "$what: text" "$(result "$index" | jq -j '.content[0].text')" "$heading $(jq -c . "$work/out")"
}
compare_text "me" 0 me
same "me: value" "$(result 0 | jq -c '[.isError, .structuredContent.email]')" '[false,"marie.dupont@exemple.fr"]'
compare_text "filters" 1 listings list --city Lyon --category locaux --since 7d --limit 5
same "filters: found" "$(result 1 | jq -c '[.structuredContent.results[].slug]')" '["cabinet-a-louer-a-lyon"]'
compare_text "other filters" 2 listings list --country belgique --q électrique --offset 0
same "other filters: found" "$(result 2 | jq -c '[.structuredContent.results[].slug]')" '["table-de-massage-electrique"]'
compare_text "get" 3 listings get cabinet-a-louer-a-lyon
same "image" "$(result 4 | jq -c '[.isError, .structuredContent.id]')" '[false,1]'

same "refused value" "$(result 5 | jq -c '[.isError, .structuredContent.kind]')" '[true,"usage"]'
same "refused value: named by its property" "$(result 5 | jq -r '.content[0].text')" \
    "usage : « status » : « bogus » n'est pas une valeur possible. Valeurs possibles : active, archived, all."
compare_failure "404" 6 "service 404 :" listings get nexiste-pas
same "404: class" "$(result 6 | jq -c '.structuredContent | [.kind, .http_status]')" '["service",404]'
compare_failure "admin only" 7 "service 403 :" users list --q exemple
same "admin only: class" "$(result 7 | jq -c '.structuredContent | [.kind, .http_status]')" '["service",403]'
same "wrong JSON type" "$(result 8 | jq -c '.structuredContent')" \
    '{"error":"« limit » : un entier de 1 à 100 est attendu, pas un texte.","kind":"usage"}'
same "a price as a number" "$(result 9 | jq -c '[.isError, .structuredContent.price]')" '[false,1200.5]'
same "a boolean: run" "$(result 10 | jq -c '.structuredContent | [.kind, .http_status]')" '["service",403]'
# Sent although the SDK finds it invalid: refused before anything is sent.
same "past the accepted range" "$(result 11 | jq -c '.structuredContent')" \
    '{"error":"« limit » doit être compris entre 1 et 100.","kind":"usage"}'

# One request per call that passed its checks, as the command line sends
# it, each with the saved token.
same "requests" "$mcp_requests" "$(jq -c -n --arg t "$toulouse" --arg auth "Bearer $token" '[
  ["GET", "/api/me"],
  ["GET", "/api/listings?limit=5&offset=0&category=locaux&city=Lyon&since=7d"],
  ["GET", "/api/listings?limit=20&offset=0&country=belgique&q=%C3%A9lectrique"],
  ["GET", "/api/listings/cabinet-a-louer-a-lyon"],
  ["POST", "/api/listings/\($t)/images"],
  ["GET", "/api/listings/nexiste-pas"],
  ["GET", "/api/users?limit=20&offset=0&q=exemple"],
  ["PATCH", "/api/listings/\($t)"],
  ["GET", "/api/listings?limit=5&offset=0&is_external=true"]] | map(. + [$auth])')"
same "the price sent" "$(requests '[.[] | select(.method == "PATCH") | .body]')" '[{"price":1200.5}]'

# An admin creates an account: the server makes its password, 32 characters
# of [A-Za-z0-9] that the service gets and nothing else shows, and the model
# is told how its owner sets theirs.
sign_in admin
jq -n '[
  {name: "users_create", arguments: {email: "nouveau@exemple.fr"}},
  {name: "users_create", arguments: {email: "autre@exemple.fr", password: "choisi-par-le-modele"}}
]' >"$work/calls.json"
: >"$work/requests.log"
run_mcp_client "$work/calls.json" "$work/mcp.json"
same "users_create: no password property" \
    "$(mcp '.tools[] | select(.name == "users_create") | .inputSchema.properties | keys')" '["email","jq"]'
same "users_create: the description says what next" \
    "$(mcp '.tools[] | select(.name == "users_create") | .description | test("users_send_password_reset avec l.id")')" true
same "users_create: created" "$(result 0 | jq -c '[.isError, .structuredContent.email]')" '[false,"nouveau@exemple.fr"]'
same "users_create: what next" "$(result 0 | jq -r '.content[1].text')" \
    "Le compte a un mot de passe initial aléatoire que personne ne connaît : appeler users_send_password_reset avec son id, pour que son titulaire choisisse le sien."
same "users_create: a password given" \
    "$(mcp '.results[1] | [.valid, .result.isError, .result.structuredContent.kind]')" '[false,true,"usage"]'
same "users_create: one request" "$(requests '[.[] | select(.method == "POST") | .target]')" '["/api/users"]'
password=$(requests '.[0].body.password' | jq -r .)
same "users_create: a strong password" "$(jq -n --arg p "$password" '$p | test("^[A-Za-z0-9]{32}$")')" true
same "users_create: the password shown nowhere" "$(grep -c -F -e "$password" "$work/mcp.json" "$work/mcp.err" | cut -d: -f2 | tr '\n' ' ')" "0 0 "

# The operator's choice: --read-only serves the tools that only read.
echo '[]' >"$work/no-calls.json"
run_mcp_client "$work/no-calls.json" "$work/mcp.json" --read-only
same "read-only: tools" "$(mcp '[.tools[].name]')" \
    '["me","me_listings","listings_list","listings_get","messages_list","messages_get","tracking_list","users_list","users_get"]'
same "read-only: each reads" "$(mcp '[.tools[].annotations.readOnlyHint] | all')" true

# --help and --version end at once though standard input stays open; an
# unknown option is a usage error, not a wait on input.
serve_briefly() {
    set +e
    timeout 5 "$TALVIRUNE_MCP" "$@" >"$work/out" 2>"$work/err" < <(sleep 10)
    status=$?
    set -e
}
serve_briefly --help
same "--help: status" "$status" 0
same "--help: options" "$(grep -o -e '--[a-z-]*' "$work/out" | sort -u | tr '\n' ' ')" \
    "--allow-dir --exclude-tools --help --max-result-bytes --read-only --tools --version "
serve_briefly --version
same "--version" "$status $(cat "$work/out")" "0 talvirune-mcp $("$TALVIRUNE" --version | cut -d ' ' -f 2)"
serve_briefly --bogus
same "unknown option" "$status $(head -1 "$work/err")" "2 talvirune-mcp : option inconnue « --bogus »"
same "unknown option: stdout" "$(cat "$work/out")" ""

# A standard input left non-blocking by the host is waited for, not taken
# for its end.
ping='{"jsonrpc":"2.0","id":1,"method":"ping"}'
set +e
{
    sleep 1
    printf '%s\n' "$ping"
} | perl -MFcntl -e 'fcntl(STDIN, F_SETFL, fcntl(STDIN, F_GETFL, 0) | O_NONBLOCK) or die; exec @ARGV' \
    "$TALVIRUNE_MCP" >"$work/out" 2>"$work/err"
status=${PIPESTATUS[1]}
set -e
same "a non-blocking input: status" "$status" 0
same "a non-blocking input: reply" "$(cat "$work/out")" '{"id":1,"jsonrpc":"2.0","result":{}}'

# An output lost is said on standard error, with status 1.
set +e
printf '%s\n' "$ping" | "$TALVIRUNE_MCP" >/dev/full 2>"$work/err"
status=${PIPESTATUS[1]}
set -e
same "a full output: status" "$status" 1
same "a full output: stderr" "$(cat "$work/err")" \
    "talvirune-mcp : écriture sur la sortie standard impossible : No space left on device"
