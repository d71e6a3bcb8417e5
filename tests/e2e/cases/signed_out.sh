#!/usr/bin/env bash
# Signed out, every command that needs the token stops before the network;
# with a revoked token put back by hand, the service refuses each of them.
set -euo pipefail
# shellcheck source=SCRIPTDIR/../harness.sh
source "$(dirname "$0")/../harness.sh"

# Every command that needs the token, one per line, with valid arguments.
signed_in_commands=(
    "me"
    "me listings"
    "listings list"
    "listings get cabinet-a-louer-a-lyon"
    "listings create --category autres --title T --description D --country belgique --city Liège --email a@exemple.be"
    "listings update cabinet-a-louer-a-lyon --title T"
    "listings archive cabinet-a-louer-a-lyon"
    "listings restore cabinet-a-louer-a-lyon"
    "listings delete cabinet-a-louer-a-lyon"
    "images add cabinet-a-louer-a-lyon --file $files/photo.jpg"
    "images order cabinet-a-louer-a-lyon 1 --order 0"
    "images delete cabinet-a-louer-a-lyon 1"
    "contact send --email a@exemple.fr --message Bonjour"
    "messages list"
    "messages get 1"
    "messages delete 1"
    "tracking list"
    "users list"
    "users get 1"
    "users create --email n@exemple.fr --password 12345678"
    "users update 2 --is-active true"
    "users send-password-reset 2"
)

start_service
sign_in marie
token_file=$HOME/.config/talvirune/token
token=$(cat "$token_file")
tv logout
[ "$status" = 0 ] || abort "logout: $(cat "$work/out")"

before=$(request_count)
for command in "${signed_in_commands[@]}"; do
    # shellcheck disable=SC2086
    expect 1 $command <<<"$no_token"
done
same "requests while signed out" "$(request_count)" "$before"

printf '%s\n' "$token" >"$token_file"
revoked=$(json 'detail("Jeton invalide ou révoqué.")')
for command in "${signed_in_commands[@]}"; do
    # shellcheck disable=SC2086
    expect 1 $command <<<"$revoked"
done
# A revoked token ends the sign-in all the same.
expect 0 logout <<<"$ok_output"
same "token file after the second logout" "$(ls -A "$HOME/.config/talvirune")" ""
