#!/usr/bin/env bash
# An ordinary account's listings: created with every field, searched,
# paged, changed, listed as its own, archived (twice).
set -euo pipefail
# shellcheck source=SCRIPTDIR/../harness.sh
source "$(dirname "$0")/../harness.sh"

jq_defs=$(
    cat <<'JQ'
def kine: listing({
  slug: "remplacement-d-ete-kine-a-lyon-3e", category: "offre-demploi-remplacement",
  title: "Remplacement d'été : kiné à Lyon (3e)",
  description: "Patientèle variée, \"cabinet\" lumineux.\nLogement possible.",
  country: "france", department: "rhone", city: "Lyon", profession: "kinesitherapeute",
  job_type: "Remplacement", start_date: "2026-07-01", end_date: "2026-08-31",
  salary: "60 % des honoraires", transaction_type: "Sans objet", surface: 40, price: 1200.5
}) | as_user | dated("2026-09-15T10:00:00Z");
def changed: kine + {title: "Remplacement d'été à Lyon", price: 950, updated_at: "2026-09-15T10:01:00Z"};
JQ
)
slug=remplacement-d-ete-kine-a-lyon-3e

start_service
sign_in marie

# Kept byte for byte: UTF-8, escapes, an empty list, a decimal, and no
# contact details in a user's view.
expect 0 listings create --category offre-demploi-remplacement \
    --title "Remplacement d'été : kiné à Lyon (3e)" \
    --description $'Patientèle variée, "cabinet" lumineux.\nLogement possible.' \
    --country france --department rhone --city Lyon --email remplacement@exemple.fr \
    --profession kinesitherapeute --job-type Remplacement --start-date 2026-07-01 \
    --end-date 2026-08-31 --salary "60 % des honoraires" --transaction-type "Sans objet" \
    --surface 40 --price 1200.50 --phone "04 72 00 00 00" <<'EOF'
{
  "category": "offre-demploi-remplacement",
  "city": "Lyon",
  "country": "france",
  "created_at": "2026-09-15T10:00:00Z",
  "department": "rhone",
  "description": "Patientèle variée, \"cabinet\" lumineux.\nLogement possible.",
  "end_date": "2026-08-31",
  "images": [],
  "is_active": true,
  "job_type": "Remplacement",
  "price": 1200.5,
  "profession": "kinesitherapeute",
  "salary": "60 % des honoraires",
  "slug": "remplacement-d-ete-kine-a-lyon-3e",
  "start_date": "2026-07-01",
  "surface": 40,
  "title": "Remplacement d'été : kiné à Lyon (3e)",
  "transaction_type": "Sans objet",
  "updated_at": "2026-09-15T10:00:00Z"
}
EOF
same "create body" "$(last_request '.body')" \
    '{"category":"offre-demploi-remplacement","city":"Lyon","country":"france","department":"rhone","description":"Patientèle variée, \"cabinet\" lumineux.\nLogement possible.","email":"remplacement@exemple.fr","end_date":"2026-08-31","job_type":"Remplacement","phone":"04 72 00 00 00","price":1200.5,"profession":"kinesitherapeute","salary":"60 % des honoraires","start_date":"2026-07-01","surface":40,"title":"Remplacement d'\''été : kiné à Lyon (3e)","transaction_type":"Sans objet"}'

expect 0 listings list --city lyon --category offre-demploi-remplacement --since 7d <<<"$(json 'page([kine])')"
same "list query" "$(last_request '.target')" \
    '"/api/listings?limit=20&offset=0&category=offre-demploi-remplacement&city=lyon&since=7d"'
expect 0 listings list --q toulouse --created-after 2026-08-01T00:00:00+02:00 \
    --created-before 2026-09-10T00:00:00Z --country france --profession osteopathe \
    --department haute-garonne --limit 5 --offset 0 <<<"$(json 'page([toulouse | as_user]; 5; 0; 1)')"
# Which listing comes second is the service's choice; asking for it is ours.
expect_that 0 '.limit == 1 and .offset == 1 and (.results | length) == 1' listings list --limit 1 --offset 1
same "paged query" "$(last_request '.target')" '"/api/listings?limit=1&offset=1"'

expect 0 listings update "$slug" --title "Remplacement d'été à Lyon" --price 950 --phone "" <<<"$(json changed)"
same "update body" "$(last_request '[.method, .target, .body]')" \
    "[\"PATCH\",\"/api/listings/$slug\",{\"phone\":\"\",\"price\":950,\"title\":\"Remplacement d'été à Lyon\"}]"

expect 0 me listings <<<"$(json 'page([changed, (toulouse | as_user)])')"

archived=$(json 'changed + {is_active: false, updated_at: "2026-09-15T10:02:00Z"}')
expect 0 listings archive "$slug" <<<"$archived"
# Archiving twice is still a success.
expect 0 listings archive "$slug" <<<"$archived"
