#!/usr/bin/env bash
# What talvirune-mcp's images_add may read, driven by the official MCP
# client: an image below a folder of --allow-dir is sent; a file outside, a
# link inside that leads out, a text named .jpg, and any file at all without
# --allow-dir, are refused as usage failures and never reach the service.
# shellcheck source-path=SCRIPTDIR source=../harness.sh
source "$(dirname "$0")/../harness.sh"

need_mcp_client
toulouse=remplacement-osteopathe-a-toulouse

start_service
sign_in marie

# A second folder allowed, holding a link that leaves both; a real JPEG
# outside, so that only where it lies is refused.
mkdir -p "$work/permis" "$work/ailleurs"
cp "$files/photo.jpg" "$work/ailleurs/secret.jpg"
ln -s "$work/ailleurs/secret.jpg" "$work/permis/dehors.jpg"

# serve OUTPUT FILE... [-- SERVER_OPTION...]: one images_add call per FILE.
serve() {
    local output=$1
    shift
    local paths=()
    while [ $# -gt 0 ] && [ "$1" != -- ]; do
        paths+=("$1")
        shift
    done
    [ $# -eq 0 ] || shift
    jq -n --arg t "$toulouse" '$ARGS.positional | map({name: "images_add", arguments: {slug: $t, file: .}})' \
        --args "${paths[@]}" >"$work/calls.json"
    run_mcp_client "$work/calls.json" "$work/$output" "$@"
}
# refusal TEXT FILE: what a refused call's structured content holds.
refusal() {
    jq -c -n --arg text "$1" --arg file "$2" '{error: ($text | sub("{}"; $file)), kind: "usage"}'
}
outside="Fichier hors des dossiers permis : {}. Pour l'envoyer, lance talvirune-mcp --allow-dir DOSSIER avec un dossier qui le contient, ou déclare ce dossier parmi les racines (roots) du client MCP."
not_image="Pas une image JPEG, PNG, GIF ou WebP : {}. talvirune-mcp n'envoie que ces images."

serve allowed.json "$files/photo.jpg" "$work/ailleurs/secret.jpg" "$work/permis/dehors.jpg" "$files/notes.jpg" \
    -- --allow-dir "$files" --allow-dir "$work/permis"
result() { jq -c ".results[$1].result.structuredContent" "$work/allowed.json"; }
same "the folders named" \
    "$(jq -r '.tools[] | select(.name == "images_add") | .description | sub(".* : "; "")' "$work/allowed.json")" \
    "$files, $work/permis."
same "inside: sent" "$(jq -c '.results[0].result | [.isError, .structuredContent.id]' "$work/allowed.json")" '[false,1]'
same "outside" "$(result 1)" "$(refusal "$outside" "$work/ailleurs/secret.jpg")"
same "a link inside leading out" "$(result 2)" "$(refusal "$outside" "$work/permis/dehors.jpg")"
same "text named .jpg" "$(result 3)" "$(refusal "$not_image" "$files/notes.jpg")"

# Without --allow-dir, nothing is readable: the tool is not listed, and a
# call all the same is refused.
serve none.json "$files/photo.jpg"
same "no folder allowed: not listed" "$(jq -c '[.tools[].name | select(. == "images_add")]' "$work/none.json")" '[]'
same "no folder allowed" "$(jq -c '.results[0].result.structuredContent' "$work/none.json")" \
    "$(refusal "$outside" "$files/photo.jpg")"

# The service saw the one image sent, as the command line sends it.
same "uploads" "$(requests '[.[] | select(.target | endswith("/images")) | [.method, .target, .parts[0].filename]]')" \
    "[[\"POST\",\"/api/listings/$toulouse/images\",\"photo.jpg\"]]"

# A folder that does not exist ends the server at once, before any input.
set +e
timeout 5 "$TALVIRUNE_MCP" --allow-dir "$work/absent" >"$work/out" 2>"$work/err" < <(sleep 10)
status=$?
set -e
same "a missing folder" "$status $(head -1 "$work/err")" \
    "2 talvirune-mcp : --allow-dir « $work/absent » : dossier introuvable."
same "a missing folder: stdout" "$(cat "$work/out")" ""
