#!/usr/bin/env bash
# An administrator's listings: the status filters, every listing's contact
# details, restored, given to another account, deleted.
set -euo pipefail
# shellcheck source=SCRIPTDIR/../harness.sh
source "$(dirname "$0")/../harness.sh"

start_service
sign_in admin

expect 0 listings list --status archived <<<"$(json 'page([geneve])')"
expect 0 listings list --status active --is-external true <<<"$(json 'page([massage_table])')"
same "status query" "$(last_request '.target')" '"/api/listings?limit=20&offset=0&status=active&is_external=true"'
# Which listings make the first page is the service's choice; asking for it is ours.
expect_that 0 '.limit == 2 and .offset == 0 and (.results | length) == 2' listings list --limit 2
same "paged query" "$(last_request '.target')" '"/api/listings?limit=2&offset=0"'

expect 0 listings restore collaboration-kinesitherapeute-a-geneve \
    <<<"$(json 'geneve + {is_active: true, deactivated_at: null, updated_at: "2026-09-15T10:00:00Z"}')"
expect 0 listings update cabinet-a-louer-a-lyon --is-active false --is-external true --user-email "" \
    <<<"$(json 'cabinet_lyon + {is_active: false, is_external: true, user_email: null,
                               deactivated_at: "2026-09-15T10:01:00Z", updated_at: "2026-09-15T10:01:00Z"}')"
same "admin update body" "$(last_request '.body')" '{"is_active":false,"is_external":true,"user_email":null}'
expect 0 listings update cabinet-a-louer-a-lyon --user-email marie.dupont@exemple.fr --is-active true \
    <<<"$(json 'cabinet_lyon + {is_external: true, user_email: "marie.dupont@exemple.fr",
                               updated_at: "2026-09-15T10:02:00Z"}')"

expect 0 listings delete table-de-massage-electrique <<<"$ok_output"
expect 1 listings get table-de-massage-electrique <<<"$(json 'detail("Annonce introuvable.")')"
