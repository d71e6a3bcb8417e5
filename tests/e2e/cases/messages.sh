#!/usr/bin/env bash
# Contact messages: sent by an ordinary account, read and deleted by an
# administrator.
set -euo pipefail
# shellcheck source=SCRIPTDIR/../harness.sh
source "$(dirname "$0")/../harness.sh"

jq_defs=$(
    cat <<'JQ'
def sent: message(3; "marie.dupont@exemple.fr"; "Bonjour, comment mettre l'annonce en avant ?";
                  "06 00 00 00 00"; "2026-09-15T10:00:00Z");
JQ
)

start_service
sign_in marie
expect 0 contact send --email marie.dupont@exemple.fr --message "Bonjour, comment mettre l'annonce en avant ?" \
    --phone "06 00 00 00 00" <<<"$(json sent)"

sign_in admin
expect 0 messages list <<<"$(json 'page([sent, login_message, patient_message])')"
expect 0 messages get 1 <<<"$(json patient_message)"
expect 0 messages delete 1 <<<"$ok_output"
expect 1 messages get 1 <<<"$(json 'detail("Message introuvable.")')"
