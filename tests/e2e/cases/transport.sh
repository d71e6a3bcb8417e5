#!/usr/bin/env bash
# No usable service: a certificate from an unknown CA or for another host,
# nothing listening. The token file is never touched.
set -euo pipefail
# shellcheck source=SCRIPTDIR/../harness.sh
source "$(dirname "$0")/../harness.sh"

export HOME=$work/transport
mkdir -p "$HOME/.config/talvirune"
chmod 700 "$HOME/.config/talvirune"
token_file=$HOME/.config/talvirune/token
printf 'jeton-de-test' >"$token_file"
unreachable() { json "detail(\"Impossible de joindre https://talvirune.fr : \" + \$reason)" --arg reason "$1"; }

start_service --cert "$CERTS/rogue.pem" --key "$CERTS/rogue.key"
unknown_ca=$(unreachable "SSL certificate problem: unable to get local issuer certificate")
expect 1 me <<<"$unknown_ca"
expect 1 login --email marie.dupont@exemple.fr --password motdepasse <<<"$unknown_ca"
same "requests through an unknown CA" "$(request_count)" 0

start_service --cert "$CERTS/otherhost.pem" --key "$CERTS/otherhost.key"
expect 1 me <<<"$(unreachable "SSL: no alternative certificate subject name matches target host name 'talvirune.fr'")"
same "requests to the wrong host name" "$(request_count)" 0

stop_service
tv listings list
same "exit status with the service down" "$status" 1
same "stderr with the service down" "$(cat "$work/err")" ""
holds "service down" '(keys == ["detail"]) and (.detail | test("^Impossible de joindre https://talvirune\\.fr : Failed to connect to talvirune\\.fr port 443 after [0-9]+ ms: Couldn.t connect to server$"))'
# Logging out needs the service to agree: the token stays.
tv logout
same "logout with the service down" "$status" 1
holds "logout with the service down" '.detail | startswith("Impossible de joindre https://talvirune.fr : Failed to connect")'
same "token kept" "$(cat "$token_file")" "jeton-de-test"
same "token file mode kept" "$(stat -c %a "$token_file")" 644
