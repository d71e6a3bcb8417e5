#!/usr/bin/env bash
# Signing in and out: where the token is kept, its modes and content, and
# what a refused sign-in leaves behind.
set -euo pipefail
# shellcheck source=SCRIPTDIR/../harness.sh
source "$(dirname "$0")/../harness.sh"

start_service
export HOME=$work/marie
unset XDG_CONFIG_HOME
token_file=$HOME/.config/talvirune/token
refused=$(json 'detail("Email ou mot de passe incorrect.")')

expect 1 me <<<"$no_token"
same "requests before sign-in" "$(request_count)" 0

expect 1 login --email marie.dupont@exemple.fr --password mauvais <<<"$refused"
same "no token file after a refused login" "$(ls -A "$HOME" 2>/dev/null)" ""

expect 0 login --email marie.dupont@exemple.fr --password motdepasse <<'EOF'
{
  "email": "marie.dupont@exemple.fr",
  "is_staff": false
}
EOF
check_token_file "$token_file"
same "login request" "$(last_request '[.method, .target, .headers.Authorization, .headers["Content-Type"], .body]')" \
    '["POST","/api/auth/login",null,"application/json",{"email":"marie.dupont@exemple.fr","password":"motdepasse"}]'
expect 0 me <<<"$(json marie)"

# A second, refused sign-in leaves the first token in place.
token=$(cat "$token_file")
expect 1 login --email admin@talvirune.fr --password motdepasse <<<"$refused"
same "token kept after a refused login" "$(cat "$token_file")" "$token"

expect 0 logout <<<"$ok_output"
same "logout request" "$(last_request '[.method, .target, .body, .status]')" '["POST","/api/auth/logout",{},204]'
same "token file after logout" "$(ls -A "$HOME/.config/talvirune")" ""
same "token folder mode after logout" "$(stat -c %a "$HOME/.config/talvirune")" 700

# An administrator, the token under $XDG_CONFIG_HOME.
export HOME=$work/admin-home XDG_CONFIG_HOME=$work/admin-config
expect 0 login --email admin@talvirune.fr --password admin-secret \
    <<<"$(json 'signed_in("admin@talvirune.fr"; true)')"
check_token_file "$XDG_CONFIG_HOME/talvirune/token"
same "nothing under HOME" "$(ls -A "$HOME" 2>/dev/null)" ""
expect 0 logout <<<"$ok_output"
same "token file after logout" "$(ls -A "$XDG_CONFIG_HOME/talvirune")" ""
