#!/usr/bin/env bash
# What the service refuses an ordinary account: the administrator's
# commands, filters and fields, someone else's listing, invalid fields. The
# program prints the refusal as the service words it and keeps the token.
set -euo pipefail
# shellcheck source=SCRIPTDIR/../harness.sh
source "$(dirname "$0")/../harness.sh"

start_service
export HOME=$work/refusals
token_file=$HOME/.config/talvirune/token
expect 0 login --email marie.dupont@exemple.fr --password motdepasse \
    <<<"$(json 'signed_in("marie.dupont@exemple.fr"; false)')"
token=$(cat "$token_file")

forbidden=$(json 'detail("Vous n'\''avez pas la permission d'\''effectuer cette action.")')
for command in "users list" "users get 1" "users create --email x@exemple.fr --password 12345678" \
    "users update 1 --is-staff false" "users send-password-reset 1" "messages list" "messages get 1" \
    "messages delete 1" "tracking list" "listings restore collaboration-kinesitherapeute-a-geneve" \
    "listings delete cabinet-a-louer-a-lyon"; do
    # shellcheck disable=SC2086
    expect 1 $command <<<"$forbidden"
done
expect 1 listings list --status all <<<"$(json 'detail("Filtre réservé à un admin : status.")')"
expect 1 listings update remplacement-osteopathe-a-toulouse --is-active true \
    <<<"$(json 'detail("Champ réservé à un admin : is_active.")')"
# Someone else's listing cannot be changed.
expect 1 listings archive cabinet-a-louer-a-lyon <<<"$(json 'detail("Annonce introuvable.")')"

expect 1 listings create --category locaux --title "Cabinet" --description "Local" --country france \
    --department rhone --city Lyon --email a@exemple.fr \
    <<<"$(json 'field_error("transaction_type"; "Obligatoire pour cette catégorie.")')"
expect 1 listings list --created-after 2026-09-01Tfoo \
    <<<"$(json 'field_error("created_after"; "Date-heure ISO 8601 invalide.")')"
expect 1 images add remplacement-osteopathe-a-toulouse --file "$files/notes.jpg" \
    <<<"$(json 'field_error("image"; "Le fichier n'\''est pas une image valide.")')"
expect 1 contact send --email a@exemple.fr --message "Bonjour" --phone "0123456789 0123456789 0123456789" \
    <<<"$(json 'field_error("phone"; "Au plus 20 caractères.")')"

same "token kept after refusals" "$(cat "$token_file")" "$token"
check_token_file "$token_file"
