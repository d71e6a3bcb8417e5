#!/usr/bin/env bash
# Contact reveals, as an administrator sees them: all, then one listing's.
set -euo pipefail
# shellcheck source=SCRIPTDIR/../harness.sh
source "$(dirname "$0")/../harness.sh"

start_service
sign_in admin

expect 0 tracking list <<<"$(json 'page([
  reveal(3; "cabinet-a-louer-a-lyon"; "phone"; "2026-09-15T09:00:00Z"),
  reveal(2; "remplacement-osteopathe-a-toulouse"; "phone"; "2026-09-14T10:00:00Z"),
  reveal(1; "cabinet-a-louer-a-lyon"; "email"; "2026-09-13T10:00:00Z")
])')"
# Which reveal comes first is the service's choice; asking for it is ours.
expect_that 0 '.limit == 1 and .offset == 0 and (.results | length) == 1' \
    tracking list --listing cabinet-a-louer-a-lyon --limit 1
same "tracking query" "$(last_request '.target')" '"/api/tracking?limit=1&offset=0&listing=cabinet-a-louer-a-lyon"'
