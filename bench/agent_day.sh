#!/usr/bin/env bash
# What a model reads for the five tasks of an agent's day through
# talvirune-mcp, without and with `jq`: the bytes of each call's text, the
# compact JSON a model reads, summed over the calls of the task. Against the
# fake service of the end-to-end suite with 100 more listings (--listings),
# inside private namespaces (see scripts/lib/world.sh).
#
#   bench/agent_day.sh [BUILD_DIR]     (default: build; built with tests)
#
# Prints a Markdown table.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
repo=$(dirname "$here")
# shellcheck source=SCRIPTDIR/../scripts/lib/world.sh
source "$repo/scripts/lib/world.sh"
build=$(realpath "${1:-$repo/build}")
enter_namespace "$0" "$@"

work=$(mktemp -d /tmp/talvirune-agent-day.XXXXXX)
cleanup() {
    stop_service
    rm -rf "$work"
}
trap cleanup EXIT
make_world "$work"
# On a fixed date, which the filters of the tasks below name.
launch_service "$build/tests/e2e/talvirune_fake_service" "$work/ready" --cert "$CERTS/server.pem" \
    --key "$CERTS/server.key" --listen 127.0.0.1:443 --listings 100 --now 2026-09-15T10:00:00Z || {
    echo "the fake service did not start" >&2
    exit 1
}

# sign_in NAME EMAIL PASSWORD: a configuration folder of the account's own.
sign_in() {
    XDG_CONFIG_HOME=$work/$1 "$build/talvirune" login --email "$2" --password "$3" >/dev/null
}
sign_in marie marie.dupont@exemple.fr motdepasse
sign_in admin admin@talvirune.fr admin-secret

# text ACCOUNT TOOL ARGUMENTS: the text of one call's result, through a
# server of its own signed in as ACCOUNT.
text() {
    jq -cn --arg tool "$2" --argjson arguments "$3" \
        '{jsonrpc: "2.0", id: 1, method: "tools/call", params: {name: $tool, arguments: $arguments}}' |
        XDG_CONFIG_HOME=$work/$1 "$build/talvirune-mcp" | jq -j '.result.content[0].text'
}
# bytes ACCOUNT TOOL ARGUMENTS: how many bytes that text has.
bytes() { text "$@" | wc -c; }

# The listings the tasks work on, found as the model would.
mine=$(text marie me_listings '{"limit": 100}')
priced=$(jq -r '[.results[] | select(.category == "locaux")][0].slug' <<<"$mine")
pictured=$(jq -r '[.results[] | select(.images | length > 1)][1].slug' <<<"$mine")
old='{"created_before": "2026-08-16", "limit": 100}'
# Archived as the model asks: the slugs of the listings older than 30 days.
mapfile -t aged < <(text marie me_listings "$old" | jq -r '.results[].slug')

row() { printf '| %s | %s | %s |\n' "$1" "$2" "$3"; }
echo "| Task | Without jq (bytes) | With jq (bytes) |"
echo "|---|---|---|"

lyon='{"city": "Lyon", "category": "offre-demploi-remplacement"}'
row "The three newest offers in Lyon" "$(bytes marie listings_list "$lyon")" \
    "$(bytes marie listings_list "$(jq -c '. + {jq: ".results | sort_by(.created_at) | .[-3:] | map({slug, title, created_at})"}' <<<"$lyon")")"

price='{"slug": "'"$priced"'", "price": 750}'
row "Change a price" "$(bytes marie listings_update "$price")" \
    "$(bytes marie listings_update "$(jq -c '. + {jq: "{slug, price}"}' <<<"$price")")"

# The first image kept: the listing read, then each other image deleted.
listing='{"slug": "'"$pictured"'"}'
read_all=$(bytes marie listings_get "$listing")
read_ids=$(bytes marie listings_get "$(jq -c '. + {jq: ".images[1:] | map(.id)"}' <<<"$listing")")
deleted=0
for id in $(text marie listings_get "$(jq -c '. + {jq: ".images[1:] | map(.id)"}' <<<"$listing")" | jq -r '.[]'); do
    deleted=$((deleted + $(bytes marie images_delete '{"slug": "'"$pictured"'", "id": '"$id"'}')))
done
row "Keep only a listing's first image" "$((read_all + deleted))" "$((read_ids + deleted))"

# Old listings archived: found, then each archived; the service is the
# same for both columns, so the archive echo is measured on the first one
# and counted once per listing.
found_all=$(bytes marie me_listings "$old")
found_slugs=$(bytes marie me_listings "$(jq -c '. + {jq: "[.results[].slug]"}' <<<"$old")")
echo_all=$(bytes marie listings_archive '{"slug": "'"${aged[0]}"'"}')
echo_slug=$(bytes marie listings_archive '{"slug": "'"${aged[0]}"'", "jq": "{slug, is_active}"}')
row "Archive the listings older than 30 days (${#aged[@]})" "$((found_all + ${#aged[@]} * echo_all))" \
    "$((found_slugs + ${#aged[@]} * echo_slug))"

week='{"limit": 100}'
row "The week's reveals" "$(bytes admin tracking_list "$week")" \
    "$(bytes admin tracking_list "$(jq -c '. + {jq: "[.results[] | select(.created_at >= \"2026-09-08\")] | group_by(.listing) | map({listing: .[0].listing, reveals: length})"}' <<<"$week")")"
