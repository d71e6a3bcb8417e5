#!/usr/bin/env bash
# make_listings.sh COUNT: a listings page of COUNT listings with long French
# descriptions on stdout, in the service's shape (about 3 KB per listing).
set -euo pipefail
# shellcheck disable=SC1112  # the apostrophes are French text, inside quotes
jq -n -c --argjson count "${1:-5400}" '
  def paragraph: "Cabinet paramédical lumineux situé en centre-ville, à proximité des transports en commun et d’un parking public. La patientèle est fidèle, variée et régulière ; le secrétariat est assuré à distance et le logiciel de gestion est fourni. Possibilité d’évolution vers une collaboration à long terme, voire une association, selon les affinités. Les locaux ont été rénovés récemment : salle d’attente climatisée, accès pour les personnes à mobilité réduite, deux salles de soins équipées. ";
  {count: $count, limit: 20, offset: 0,
   results: [range(0; $count) as $i | {
     slug: "remplacement-\($i)-kinesitherapeute-a-lyon",
     title: "Remplacement n° \($i) : kinésithérapeute à Lyon (été)",
     description: ([range(0; 6)] | map(paragraph) | join("\n")),
     category: "offre-demploi-remplacement", country: "france", department: "rhone",
     city: "Lyon", profession: "kinesitherapeute", job_type: "Remplacement",
     start_date: "2026-07-01", end_date: "2026-08-31", salary: "60 % des honoraires",
     transaction_type: null, surface: ($i % 90 + 10), price: (1200.5 + $i),
     is_active: true, created_at: "2026-09-15T10:00:00Z", updated_at: "2026-09-15T10:00:00Z",
     images: [{id: $i, order: 0, url: "/media/annonces/remplacement-\($i)/\($i).jpg"}]}]}'
