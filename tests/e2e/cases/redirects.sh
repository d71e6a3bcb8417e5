#!/usr/bin/env bash
# Redirects: the token follows one on the same origin only, and never to
# plain HTTP.
set -euo pipefail
# shellcheck source=SCRIPTDIR/../harness.sh
source "$(dirname "$0")/../harness.sh"

start_service \
    --redirect /api/listings/meme-origine=https://talvirune.fr/api/me \
    --redirect /api/listings/autre-hote=https://images.talvirune.test/api/me \
    --redirect /api/listings/autre-port=https://talvirune.fr:8443/api/me \
    --redirect /api/listings/en-clair=http://talvirune.fr/api/me
export HOME=$work/redirects
expect 0 login --email marie.dupont@exemple.fr --password motdepasse \
    <<<"$(json 'signed_in("marie.dupont@exemple.fr"; false)')"
bearer="Bearer $(cat "$HOME/.config/talvirune/token")"
hop='[.host, .port, .path, .headers.Authorization]'

expect 0 listings get meme-origine <<<"$(json marie)"
same "same-origin hop" "$(last_request "$hop")" "[\"talvirune.fr\",443,\"/api/me\",\"$bearer\"]"

unauthenticated=$(json 'detail("Informations d'\''authentification non fournies.")')
expect 1 listings get autre-hote <<<"$unauthenticated"
same "other-host hop" "$(last_request "$hop")" '["images.talvirune.test",443,"/api/me",null]'
expect 1 listings get autre-port <<<"$unauthenticated"
same "other-port hop" "$(last_request "$hop")" '["talvirune.fr:8443",8443,"/api/me",null]'
same "requests seen with the token" \
    "$(requests '[.[] | select(.headers.Authorization != null) | .path]')" \
    '["/api/listings/meme-origine","/api/me","/api/listings/autre-hote","/api/listings/autre-port"]'

before=$(request_count)
expect 1 listings get en-clair \
    <<<"$(json 'detail("Impossible de joindre https://talvirune.fr : Protocol \"http\" not supported or disabled in libcurl")')"
same "no plain-http hop" "$(request_count)" "$((before + 1))"
