#!/usr/bin/env bash
# A service reached over HTTP/2 (nginx, negotiated by ALPN): plain requests,
# and uploads of a 100 MiB file that the service answers before reading the
# whole body, with a success or a refusal. Each ends with the service's
# answer, not with the time limit.
set -euo pipefail
# shellcheck source=SCRIPTDIR/../harness.sh
source "$(dirname "$0")/../harness.sh"

command -v nginx >/dev/null || abort "nginx is not installed (scripts/install-deps test)"

export HOME=$work/home
mkdir -p "$HOME/.config/talvirune"
chmod 700 "$HOME/.config/talvirune"
printf '0123456789abcdef0123456789abcdef01234567' >"$HOME/.config/talvirune/token"

me='{"date_joined":"2026-02-27T10:00:00Z","email":"marie.dupont@exemple.fr","id":2,"is_active":true,"is_staff":false}'
page='{"count":1,"next":null,"previous":null,"results":[{"slug":"cabinet-a-lyon","title":"Cabinet à Lyon","city":"Lyon","price":"1200.50"}]}'
image='{"id":1,"order":0,"url":"/media/annonces/cabinet-a-lyon/1.jpg"}'
bad_token='{"detail":"Jeton invalide ou révoqué."}'
too_large='{"detail":"Fichier trop volumineux."}'

# nginx answers from its configuration alone: every upload location answers
# at once, without reading the body first. Stopped at exit like the fake
# service.
if ! launch_nginx "$work/nginx" "\$request_method \$uri \$server_protocol \$status" <<CONF; then
        listen 127.0.0.1:443 ssl http2;
        location = /api/me { return 200 '$me'; }
        location = /api/listings { return 200 '$page'; }
        location = /api/listings/accepte/images { return 201 '$image'; }
        location = /api/listings/refuse/images { return 401 '$bad_token'; }
        location = /api/listings/limite/images {
            client_max_body_size 1m;
            error_page 413 = @too_large;
        }
        location @too_large { return 413 '$too_large'; }
CONF
    abort "nginx did not start: $(cat "$work/nginx/error.log")"
fi

expect 0 me <<<"$(jq -S . <<<"$me")"
expect 0 listings list --limit 1 <<<"$(jq -S . <<<"$page")"
same "plain requests over HTTP/2" "$(awk '$1 == "GET" {print $3}' "$work/nginx/access.log" | sort -u)" "HTTP/2.0"

# Generated here: 100 MiB is too much to keep in the repository.
photo=$work/photo.jpg
truncate -s 100M "$photo"
expect 0 images add accepte --file "$photo" <<<"$(jq -S . <<<"$image")"
expect 1 images add refuse --file "$photo" <<<"$(jq -S . <<<"$bad_token")"
expect 1 images add limite --file "$photo" <<<"$(jq -S . <<<"$too_large")"
