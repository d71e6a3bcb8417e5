#!/usr/bin/env bash
# Images of a listing: a JPEG, a PNG with an upper-case extension, reordered,
# one deleted; and the headers every request carries.
set -euo pipefail
# shellcheck source=SCRIPTDIR/../harness.sh
source "$(dirname "$0")/../harness.sh"

jq_defs=$(
    cat <<'JQ'
def slug: "cabinet-a-liege";
def liege: listing({
  slug: slug, category: "autres", title: "Cabinet à Liège", description: "Deux pièces.",
  country: "belgique", city: "Liège"
}) | as_user | dated("2026-09-15T10:00:00Z");
JQ
)
slug=cabinet-a-liege

start_service
sign_in marie
tv listings create --category autres --title "Cabinet à Liège" --description "Deux pièces." \
    --country belgique --city Liège --email liege@exemple.be
[ "$status" = 0 ] || abort "listings create: $(cat "$work/out")"

expect 0 images add "$slug" --file "$files/photo.jpg" <<<"$(json 'image(slug; 1; 0)')"
same "jpeg part" "$(last_request '.parts')" \
    "[{\"content_type\":\"image/jpeg\",\"filename\":\"photo.jpg\",\"name\":\"image\",\"size\":$(wc -c <"$files/photo.jpg")}]"
expect 0 images add "$slug" --file "$files/plan.PNG" <<<"$(json 'image(slug; 2; 1)')"
same "png part" "$(last_request '.parts')" \
    "[{\"content_type\":\"image/png\",\"filename\":\"plan.PNG\",\"name\":\"image\",\"size\":$(wc -c <"$files/plan.PNG")}]"

# Kept byte for byte: a list at the top level.
expect 0 images order "$slug" 2 --order 0 <<EOF
[
  {
    "id": 2,
    "order": 0,
    "url": "/media/annonces/$slug/2.jpg"
  },
  {
    "id": 1,
    "order": 1,
    "url": "/media/annonces/$slug/1.jpg"
  }
]
EOF
same "order body" "$(last_request '[.method, .target, .body]')" \
    "[\"PATCH\",\"/api/listings/$slug/images/2\",{\"order\":0}]"
expect 0 images delete "$slug" 1 <<<"$ok_output"
same "image delete" "$(last_request '[.method, .target, .body]')" "[\"DELETE\",\"/api/listings/$slug/images/1\",null]"

expect 0 listings get "$slug" <<<"$(json 'liege | .images = [image(slug; 2; 0)]')"

# Every request carried the User-Agent, and the token once signed in.
same "user agents" "$(requests '[.[].headers["User-Agent"]] | unique')" '["talvirune"]'
same "bearer tokens" "$(requests '[.[1:][].headers.Authorization] | unique')" \
    "[\"Bearer $(cat "$HOME/.config/talvirune/token")\"]"
