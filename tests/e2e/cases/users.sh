#!/usr/bin/env bash
# An administrator's accounts: searched, created (twice), changed, shown with
# their listings, sent a password reset.
set -euo pipefail
# shellcheck source=SCRIPTDIR/../harness.sh
source "$(dirname "$0")/../harness.sh"

jq_defs=$(
    cat <<'JQ'
def nouveau: {id: 3, email: "nouveau@exemple.fr", is_staff: false, is_active: true,
              date_joined: "2026-09-15T10:00:00Z"};
JQ
)

start_service
sign_in admin

expect 0 users list --q exemple <<<"$(json 'page([marie])')"
same "users query" "$(last_request '.target')" '"/api/users?limit=20&offset=0&q=exemple"'

expect 0 users create --email nouveau@exemple.fr --password "secret-123" <<<"$(json nouveau)"
# Kept byte for byte: a list inside an object.
expect 1 users create --email nouveau@exemple.fr --password "secret-123" <<'EOF'
{
  "email": [
    "Un compte avec cet email existe déjà."
  ]
}
EOF
expect 0 users update 3 --is-staff true --is-active false <<<"$(json 'nouveau + {is_staff: true, is_active: false}')"
same "users update body" "$(last_request '.body')" '{"is_active":false,"is_staff":true}'

expect 0 users get 2 <<<"$(json 'marie + {listings: [toulouse, geneve | {slug, title, is_active}]}')"

expect 0 users send-password-reset 3 <<<"$ok_output"
same "password reset request" "$(last_request '[.method, .target, .body, .status]')" \
    '["POST","/api/users/3/send-password-reset",{},204]'
