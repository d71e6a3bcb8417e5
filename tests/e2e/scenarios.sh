# Scenarios of the end-to-end suite, sourced by run.sh (which defines the
# harness: start_service, expect, same, requests, check_token_file...).

# An ordinary account's day, token under $HOME/.config.
scenario_ordinary_day() {
    start_service
    export HOME=$work/marie
    unset XDG_CONFIG_HOME
    local token_file=$HOME/.config/talvirune/token

    expect 1 me <<<"$no_token"
    same "requests before sign-in" "$(request_count)" 0

    expect 0 login --email marie.dupont@exemple.fr --password motdepasse <<'EOF'
{
  "email": "marie.dupont@exemple.fr",
  "is_staff": false
}
EOF
    check_token_file "$token_file"
    same "login request" "$(last_request '[.method, .target, .headers.Authorization, .headers["Content-Type"], .body]')" \
        '["POST","/api/auth/login",null,"application/json",{"email":"marie.dupont@exemple.fr","password":"motdepasse"}]'

    expect 0 me <<'EOF'
{
  "date_joined": "2026-02-27T10:00:00Z",
  "email": "marie.dupont@exemple.fr",
  "id": 2,
  "is_active": true,
  "is_staff": false
}
EOF

    local slug=remplacement-d-ete-kine-a-lyon-3e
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

    expect 0 listings list --city lyon --category offre-demploi-remplacement --since 7d <<'EOF'
{
  "count": 1,
  "limit": 20,
  "offset": 0,
  "results": [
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
  ]
}
EOF
    same "list query" "$(last_request '.target')" \
        '"/api/listings?limit=20&offset=0&category=offre-demploi-remplacement&city=lyon&since=7d"'

    expect 0 listings list --q toulouse --created-after 2026-08-01T00:00:00+02:00 \
        --created-before 2026-09-10T00:00:00Z --country france --profession osteopathe \
        --department haute-garonne --limit 5 --offset 0 <<'EOF'
{
  "count": 1,
  "limit": 5,
  "offset": 0,
  "results": [
    {
      "category": "offre-demploi-remplacement",
      "city": "Toulouse",
      "country": "france",
      "created_at": "2026-09-01T10:00:00Z",
      "department": "haute-garonne",
      "description": "Cabinet lumineux en centre-ville, patientèle fidèle.\nRemplacement d'un mois.",
      "end_date": "2026-10-31",
      "images": [],
      "is_active": true,
      "job_type": "Remplacement",
      "price": null,
      "profession": "osteopathe",
      "salary": "70 % des honoraires",
      "slug": "remplacement-osteopathe-a-toulouse",
      "start_date": "2026-10-01",
      "surface": null,
      "title": "Remplacement ostéopathe à Toulouse",
      "transaction_type": null,
      "updated_at": "2026-09-01T10:00:00Z"
    }
  ]
}
EOF
    expect 0 listings list --limit 1 --offset 1 <<'EOF'
{
  "count": 4,
  "limit": 1,
  "offset": 1,
  "results": [
    {
      "category": "locaux",
      "city": "Lyon",
      "country": "france",
      "created_at": "2026-09-12T10:00:00Z",
      "department": "rhone",
      "description": "Local de 35 m² au rez-de-chaussée, accessible.",
      "end_date": null,
      "images": [],
      "is_active": true,
      "job_type": null,
      "price": 900,
      "profession": null,
      "salary": null,
      "slug": "cabinet-a-louer-a-lyon",
      "start_date": null,
      "surface": 35,
      "title": "Cabinet à louer à Lyon",
      "transaction_type": "Location",
      "updated_at": "2026-09-12T10:00:00Z"
    }
  ]
}
EOF

    expect 0 listings update "$slug" --title "Remplacement d'été à Lyon" --price 950 --phone "" <<'EOF'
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
  "price": 950,
  "profession": "kinesitherapeute",
  "salary": "60 % des honoraires",
  "slug": "remplacement-d-ete-kine-a-lyon-3e",
  "start_date": "2026-07-01",
  "surface": 40,
  "title": "Remplacement d'été à Lyon",
  "transaction_type": "Sans objet",
  "updated_at": "2026-09-15T10:01:00Z"
}
EOF
    same "update body" "$(last_request '[.method, .target, .body]')" \
        "[\"PATCH\",\"/api/listings/$slug\",{\"phone\":\"\",\"price\":950,\"title\":\"Remplacement d'été à Lyon\"}]"

    # Images: a JPEG, a PNG with an upper-case extension, reordered, one deleted.
    expect 0 images add "$slug" --file "$work/files/photo.jpg" <<EOF
{
  "id": 1,
  "order": 0,
  "url": "/media/annonces/$slug/1.jpg"
}
EOF
    same "jpeg part" "$(last_request '.parts')" \
        "[{\"content_type\":\"image/jpeg\",\"filename\":\"photo.jpg\",\"name\":\"image\",\"size\":$(wc -c <"$work/files/photo.jpg")}]"
    expect 0 images add "$slug" --file "$work/files/plan.PNG" <<EOF
{
  "id": 2,
  "order": 1,
  "url": "/media/annonces/$slug/2.jpg"
}
EOF
    same "png part" "$(last_request '.parts')" \
        "[{\"content_type\":\"image/png\",\"filename\":\"plan.PNG\",\"name\":\"image\",\"size\":$(wc -c <"$work/files/plan.PNG")}]"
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

    expect 0 listings get "$slug" <<'EOF'
{
  "category": "offre-demploi-remplacement",
  "city": "Lyon",
  "country": "france",
  "created_at": "2026-09-15T10:00:00Z",
  "department": "rhone",
  "description": "Patientèle variée, \"cabinet\" lumineux.\nLogement possible.",
  "end_date": "2026-08-31",
  "images": [
    {
      "id": 2,
      "order": 0,
      "url": "/media/annonces/remplacement-d-ete-kine-a-lyon-3e/2.jpg"
    }
  ],
  "is_active": true,
  "job_type": "Remplacement",
  "price": 950,
  "profession": "kinesitherapeute",
  "salary": "60 % des honoraires",
  "slug": "remplacement-d-ete-kine-a-lyon-3e",
  "start_date": "2026-07-01",
  "surface": 40,
  "title": "Remplacement d'été à Lyon",
  "transaction_type": "Sans objet",
  "updated_at": "2026-09-15T10:01:00Z"
}
EOF
    expect 0 me listings <<'EOF'
{
  "count": 2,
  "limit": 20,
  "offset": 0,
  "results": [
    {
      "category": "offre-demploi-remplacement",
      "city": "Lyon",
      "country": "france",
      "created_at": "2026-09-15T10:00:00Z",
      "department": "rhone",
      "description": "Patientèle variée, \"cabinet\" lumineux.\nLogement possible.",
      "end_date": "2026-08-31",
      "images": [
        {
          "id": 2,
          "order": 0,
          "url": "/media/annonces/remplacement-d-ete-kine-a-lyon-3e/2.jpg"
        }
      ],
      "is_active": true,
      "job_type": "Remplacement",
      "price": 950,
      "profession": "kinesitherapeute",
      "salary": "60 % des honoraires",
      "slug": "remplacement-d-ete-kine-a-lyon-3e",
      "start_date": "2026-07-01",
      "surface": 40,
      "title": "Remplacement d'été à Lyon",
      "transaction_type": "Sans objet",
      "updated_at": "2026-09-15T10:01:00Z"
    },
    {
      "category": "offre-demploi-remplacement",
      "city": "Toulouse",
      "country": "france",
      "created_at": "2026-09-01T10:00:00Z",
      "department": "haute-garonne",
      "description": "Cabinet lumineux en centre-ville, patientèle fidèle.\nRemplacement d'un mois.",
      "end_date": "2026-10-31",
      "images": [],
      "is_active": true,
      "job_type": "Remplacement",
      "price": null,
      "profession": "osteopathe",
      "salary": "70 % des honoraires",
      "slug": "remplacement-osteopathe-a-toulouse",
      "start_date": "2026-10-01",
      "surface": null,
      "title": "Remplacement ostéopathe à Toulouse",
      "transaction_type": null,
      "updated_at": "2026-09-01T10:00:00Z"
    }
  ]
}
EOF

    expect 0 contact send --email marie.dupont@exemple.fr --message "Bonjour, comment mettre l'annonce en avant ?" \
        --phone "06 00 00 00 00" <<'EOF'
{
  "created_at": "2026-09-15T10:02:00Z",
  "email": "marie.dupont@exemple.fr",
  "id": 3,
  "message": "Bonjour, comment mettre l'annonce en avant ?",
  "phone": "06 00 00 00 00"
}
EOF

    expect 0 listings archive "$slug" <<'EOF'
{
  "category": "offre-demploi-remplacement",
  "city": "Lyon",
  "country": "france",
  "created_at": "2026-09-15T10:00:00Z",
  "department": "rhone",
  "description": "Patientèle variée, \"cabinet\" lumineux.\nLogement possible.",
  "end_date": "2026-08-31",
  "images": [
    {
      "id": 2,
      "order": 0,
      "url": "/media/annonces/remplacement-d-ete-kine-a-lyon-3e/2.jpg"
    }
  ],
  "is_active": false,
  "job_type": "Remplacement",
  "price": 950,
  "profession": "kinesitherapeute",
  "salary": "60 % des honoraires",
  "slug": "remplacement-d-ete-kine-a-lyon-3e",
  "start_date": "2026-07-01",
  "surface": 40,
  "title": "Remplacement d'été à Lyon",
  "transaction_type": "Sans objet",
  "updated_at": "2026-09-15T10:03:00Z"
}
EOF
    # Archiving twice is still a success.
    cp "$work/out" "$work/archived"
    expect 0 listings archive "$slug" <"$work/archived"

    # Every request so far carried the User-Agent, and the token exactly
    # once signed in.
    same "user agents" "$(requests '[.[].headers["User-Agent"]] | unique')" '["talvirune"]'
    same "bearer tokens" "$(requests '[.[1:][].headers.Authorization] | unique')" "[\"Bearer $(cat "$token_file")\"]"

    local token
    token=$(cat "$token_file")
    expect 0 logout <<<"$ok_output"
    same "logout request" "$(last_request '[.method, .target, .body, .status]')" '["POST","/api/auth/logout",{},204]'
    same "token file after logout" "$(ls -A "$HOME/.config/talvirune")" ""
    same "token folder mode after logout" "$(stat -c %a "$HOME/.config/talvirune")" 700

    # Signed out: every command stops before the network...
    local before command
    before=$(request_count)
    for command in "${signed_in_commands[@]}"; do
        # shellcheck disable=SC2086
        expect 1 $command <<<"$no_token"
    done
    same "requests while signed out" "$(request_count)" "$before"

    # ...and the old token, put back by hand, is refused by the service.
    printf '%s\n' "$token" >"$token_file"
    for command in "${signed_in_commands[@]}"; do
        # shellcheck disable=SC2086
        expect 1 $command <<'EOF'
{
  "detail": "Jeton invalide ou révoqué."
}
EOF
    done
    # A revoked token ends the sign-in all the same.
    expect 0 logout <<<"$ok_output"
    same "token file after second logout" "$(ls -A "$HOME/.config/talvirune")" ""
}

# An administrator's day, token under $XDG_CONFIG_HOME.
scenario_admin_day() {
    start_service
    export HOME=$work/admin-home
    export XDG_CONFIG_HOME=$work/admin-config
    expect 0 login --email admin@talvirune.fr --password admin-secret <<'EOF'
{
  "email": "admin@talvirune.fr",
  "is_staff": true
}
EOF
    check_token_file "$XDG_CONFIG_HOME/talvirune/token"
    same "nothing under HOME" "$(ls -A "$HOME" 2>/dev/null)" ""

    expect 0 listings list --status archived <<'EOF'
{
  "count": 1,
  "limit": 20,
  "offset": 0,
  "results": [
    {
      "category": "offre-demploi-remplacement",
      "city": "Genève",
      "country": "suisse",
      "created_at": "2026-07-01T10:00:00Z",
      "deactivated_at": "2026-08-16T10:00:00Z",
      "department": null,
      "description": "Poste pourvu.",
      "email": "marie.dupont@exemple.fr",
      "end_date": null,
      "images": [],
      "is_active": false,
      "is_external": false,
      "job_type": "Collaboration",
      "phone": null,
      "price": null,
      "profession": "kinesitherapeute",
      "salary": null,
      "slug": "collaboration-kinesitherapeute-a-geneve",
      "start_date": null,
      "surface": null,
      "title": "Collaboration kinésithérapeute à Genève",
      "transaction_type": null,
      "updated_at": "2026-07-01T10:00:00Z",
      "user_email": "marie.dupont@exemple.fr"
    }
  ]
}
EOF
    expect 0 listings list --status active --is-external true <<'EOF'
{
  "count": 1,
  "limit": 20,
  "offset": 0,
  "results": [
    {
      "category": "materiel",
      "city": "Bruxelles",
      "country": "belgique",
      "created_at": "2026-08-20T10:00:00Z",
      "deactivated_at": null,
      "department": null,
      "description": "Très bon état, hauteur variable.",
      "email": "vente@exemple.be",
      "end_date": null,
      "images": [],
      "is_active": true,
      "is_external": true,
      "job_type": null,
      "phone": null,
      "price": 450.5,
      "profession": null,
      "salary": null,
      "slug": "table-de-massage-electrique",
      "start_date": null,
      "surface": null,
      "title": "Table de massage électrique",
      "transaction_type": null,
      "updated_at": "2026-08-20T10:00:00Z",
      "user_email": null
    }
  ]
}
EOF
    same "status query" "$(last_request '.target')" '"/api/listings?limit=20&offset=0&status=active&is_external=true"'
    expect 0 listings list --limit 2 <<'EOF'
{
  "count": 4,
  "limit": 2,
  "offset": 0,
  "results": [
    {
      "category": "locaux",
      "city": "Lyon",
      "country": "france",
      "created_at": "2026-09-12T10:00:00Z",
      "deactivated_at": null,
      "department": "rhone",
      "description": "Local de 35 m² au rez-de-chaussée, accessible.",
      "email": "gestion@exemple.fr",
      "end_date": null,
      "images": [],
      "is_active": true,
      "is_external": false,
      "job_type": null,
      "phone": null,
      "price": 900,
      "profession": null,
      "salary": null,
      "slug": "cabinet-a-louer-a-lyon",
      "start_date": null,
      "surface": 35,
      "title": "Cabinet à louer à Lyon",
      "transaction_type": "Location",
      "updated_at": "2026-09-12T10:00:00Z",
      "user_email": "admin@talvirune.fr"
    },
    {
      "category": "offre-demploi-remplacement",
      "city": "Toulouse",
      "country": "france",
      "created_at": "2026-09-01T10:00:00Z",
      "deactivated_at": null,
      "department": "haute-garonne",
      "description": "Cabinet lumineux en centre-ville, patientèle fidèle.\nRemplacement d'un mois.",
      "email": "cabinet.toulouse@exemple.fr",
      "end_date": "2026-10-31",
      "images": [],
      "is_active": true,
      "is_external": false,
      "job_type": "Remplacement",
      "phone": "0561000000",
      "price": null,
      "profession": "osteopathe",
      "salary": "70 % des honoraires",
      "slug": "remplacement-osteopathe-a-toulouse",
      "start_date": "2026-10-01",
      "surface": null,
      "title": "Remplacement ostéopathe à Toulouse",
      "transaction_type": null,
      "updated_at": "2026-09-01T10:00:00Z",
      "user_email": "marie.dupont@exemple.fr"
    }
  ]
}
EOF

    local geneve=collaboration-kinesitherapeute-a-geneve
    expect 0 listings restore "$geneve" <<'EOF'
{
  "category": "offre-demploi-remplacement",
  "city": "Genève",
  "country": "suisse",
  "created_at": "2026-07-01T10:00:00Z",
  "deactivated_at": null,
  "department": null,
  "description": "Poste pourvu.",
  "email": "marie.dupont@exemple.fr",
  "end_date": null,
  "images": [],
  "is_active": true,
  "is_external": false,
  "job_type": "Collaboration",
  "phone": null,
  "price": null,
  "profession": "kinesitherapeute",
  "salary": null,
  "slug": "collaboration-kinesitherapeute-a-geneve",
  "start_date": null,
  "surface": null,
  "title": "Collaboration kinésithérapeute à Genève",
  "transaction_type": null,
  "updated_at": "2026-09-15T10:00:00Z",
  "user_email": "marie.dupont@exemple.fr"
}
EOF
    expect 0 listings update cabinet-a-louer-a-lyon --is-active false --is-external true --user-email "" <<'EOF'
{
  "category": "locaux",
  "city": "Lyon",
  "country": "france",
  "created_at": "2026-09-12T10:00:00Z",
  "deactivated_at": "2026-09-15T10:01:00Z",
  "department": "rhone",
  "description": "Local de 35 m² au rez-de-chaussée, accessible.",
  "email": "gestion@exemple.fr",
  "end_date": null,
  "images": [],
  "is_active": false,
  "is_external": true,
  "job_type": null,
  "phone": null,
  "price": 900,
  "profession": null,
  "salary": null,
  "slug": "cabinet-a-louer-a-lyon",
  "start_date": null,
  "surface": 35,
  "title": "Cabinet à louer à Lyon",
  "transaction_type": "Location",
  "updated_at": "2026-09-15T10:01:00Z",
  "user_email": null
}
EOF
    same "admin update body" "$(last_request '.body')" '{"is_active":false,"is_external":true,"user_email":null}'
    expect 0 listings update cabinet-a-louer-a-lyon --user-email marie.dupont@exemple.fr --is-active true <<'EOF'
{
  "category": "locaux",
  "city": "Lyon",
  "country": "france",
  "created_at": "2026-09-12T10:00:00Z",
  "deactivated_at": null,
  "department": "rhone",
  "description": "Local de 35 m² au rez-de-chaussée, accessible.",
  "email": "gestion@exemple.fr",
  "end_date": null,
  "images": [],
  "is_active": true,
  "is_external": true,
  "job_type": null,
  "phone": null,
  "price": 900,
  "profession": null,
  "salary": null,
  "slug": "cabinet-a-louer-a-lyon",
  "start_date": null,
  "surface": 35,
  "title": "Cabinet à louer à Lyon",
  "transaction_type": "Location",
  "updated_at": "2026-09-15T10:02:00Z",
  "user_email": "marie.dupont@exemple.fr"
}
EOF

    expect 0 listings delete table-de-massage-electrique <<<"$ok_output"
    expect 1 listings get table-de-massage-electrique <<'EOF'
{
  "detail": "Annonce introuvable."
}
EOF

    expect 0 users list --q exemple <<'EOF'
{
  "count": 1,
  "limit": 20,
  "offset": 0,
  "results": [
    {
      "date_joined": "2026-02-27T10:00:00Z",
      "email": "marie.dupont@exemple.fr",
      "id": 2,
      "is_active": true,
      "is_staff": false
    }
  ]
}
EOF
    same "users query" "$(last_request '.target')" '"/api/users?limit=20&offset=0&q=exemple"'
    expect 0 users create --email nouveau@exemple.fr --password "secret-123" <<'EOF'
{
  "date_joined": "2026-09-15T10:03:00Z",
  "email": "nouveau@exemple.fr",
  "id": 3,
  "is_active": true,
  "is_staff": false
}
EOF
    expect 1 users create --email nouveau@exemple.fr --password "secret-123" <<'EOF'
{
  "email": [
    "Un compte avec cet email existe déjà."
  ]
}
EOF
    expect 0 users update 3 --is-staff true --is-active false <<'EOF'
{
  "date_joined": "2026-09-15T10:03:00Z",
  "email": "nouveau@exemple.fr",
  "id": 3,
  "is_active": false,
  "is_staff": true
}
EOF
    same "users update body" "$(last_request '.body')" '{"is_active":false,"is_staff":true}'
    expect 0 users get 2 <<'EOF'
{
  "date_joined": "2026-02-27T10:00:00Z",
  "email": "marie.dupont@exemple.fr",
  "id": 2,
  "is_active": true,
  "is_staff": false,
  "listings": [
    {
      "is_active": true,
      "slug": "remplacement-osteopathe-a-toulouse",
      "title": "Remplacement ostéopathe à Toulouse"
    },
    {
      "is_active": true,
      "slug": "cabinet-a-louer-a-lyon",
      "title": "Cabinet à louer à Lyon"
    },
    {
      "is_active": true,
      "slug": "collaboration-kinesitherapeute-a-geneve",
      "title": "Collaboration kinésithérapeute à Genève"
    }
  ]
}
EOF
    expect 0 users send-password-reset 3 <<<"$ok_output"
    same "password reset request" "$(last_request '[.method, .target, .body, .status]')" \
        '["POST","/api/users/3/send-password-reset",{},204]'

    expect 0 messages list <<'EOF'
{
  "count": 2,
  "limit": 20,
  "offset": 0,
  "results": [
    {
      "created_at": "2026-09-14T10:00:00Z",
      "email": "jean.martin@exemple.fr",
      "id": 2,
      "message": "Problème de connexion à mon compte.",
      "phone": "0612345678"
    },
    {
      "created_at": "2026-09-13T10:00:00Z",
      "email": "patient@exemple.fr",
      "id": 1,
      "message": "Bonjour, l'annonce de Lyon est-elle encore disponible ?",
      "phone": null
    }
  ]
}
EOF
    expect 0 messages get 1 <<'EOF'
{
  "created_at": "2026-09-13T10:00:00Z",
  "email": "patient@exemple.fr",
  "id": 1,
  "message": "Bonjour, l'annonce de Lyon est-elle encore disponible ?",
  "phone": null
}
EOF
    expect 0 messages delete 1 <<<"$ok_output"
    expect 1 messages get 1 <<'EOF'
{
  "detail": "Message introuvable."
}
EOF

    expect 0 tracking list <<'EOF'
{
  "count": 3,
  "limit": 20,
  "offset": 0,
  "results": [
    {
      "created_at": "2026-09-15T09:00:00Z",
      "id": 3,
      "kind": "phone",
      "listing": "cabinet-a-louer-a-lyon",
      "user_email": "marie.dupont@exemple.fr"
    },
    {
      "created_at": "2026-09-14T10:00:00Z",
      "id": 2,
      "kind": "phone",
      "listing": "remplacement-osteopathe-a-toulouse",
      "user_email": "marie.dupont@exemple.fr"
    },
    {
      "created_at": "2026-09-13T10:00:00Z",
      "id": 1,
      "kind": "email",
      "listing": "cabinet-a-louer-a-lyon",
      "user_email": "marie.dupont@exemple.fr"
    }
  ]
}
EOF
    expect 0 tracking list --listing cabinet-a-louer-a-lyon --limit 1 <<'EOF'
{
  "count": 2,
  "limit": 1,
  "offset": 0,
  "results": [
    {
      "created_at": "2026-09-15T09:00:00Z",
      "id": 3,
      "kind": "phone",
      "listing": "cabinet-a-louer-a-lyon",
      "user_email": "marie.dupont@exemple.fr"
    }
  ]
}
EOF
    same "tracking query" "$(last_request '.target')" '"/api/tracking?limit=1&offset=0&listing=cabinet-a-louer-a-lyon"'

    expect 0 logout <<<"$ok_output"
    same "token file after logout" "$(ls -A "$XDG_CONFIG_HOME/talvirune")" ""
    unset XDG_CONFIG_HOME
}

# What the service refuses: a wrong password, an ordinary account on the
# administrator's commands, invalid fields.
scenario_refusals() {
    start_service
    export HOME=$work/refusals
    local token_file=$HOME/.config/talvirune/token

    expect 1 login --email marie.dupont@exemple.fr --password mauvais <<'EOF'
{
  "detail": "Email ou mot de passe incorrect."
}
EOF
    same "no token file after a refused login" "$(ls -A "$HOME" 2>/dev/null)" ""

    expect 0 login --email marie.dupont@exemple.fr --password motdepasse <<'EOF'
{
  "email": "marie.dupont@exemple.fr",
  "is_staff": false
}
EOF
    local token
    token=$(cat "$token_file")
    # A second, refused sign-in leaves the first token in place.
    expect 1 login --email admin@talvirune.fr --password motdepasse <<'EOF'
{
  "detail": "Email ou mot de passe incorrect."
}
EOF
    same "token kept after a refused login" "$(cat "$token_file")" "$token"

    local forbidden='{
  "detail": "Vous n'"'"'avez pas la permission d'"'"'effectuer cette action."
}'
    local command
    for command in "users list" "users get 1" "users create --email x@exemple.fr --password 12345678" \
        "users update 1 --is-staff false" "users send-password-reset 1" "messages list" "messages get 1" \
        "messages delete 1" "tracking list" "listings restore collaboration-kinesitherapeute-a-geneve" \
        "listings delete cabinet-a-louer-a-lyon"; do
        # shellcheck disable=SC2086
        expect 1 $command <<<"$forbidden"
    done
    expect 1 listings list --status all <<'EOF'
{
  "detail": "Filtre réservé à un admin : status."
}
EOF
    expect 1 listings update remplacement-osteopathe-a-toulouse --is-active true <<'EOF'
{
  "detail": "Champ réservé à un admin : is_active."
}
EOF
    # Someone else's listing cannot be changed.
    expect 1 listings archive cabinet-a-louer-a-lyon <<'EOF'
{
  "detail": "Annonce introuvable."
}
EOF

    # Field errors come back as the service words them.
    expect 1 listings create --category locaux --title "Cabinet" --description "Local" --country france \
        --department rhone --city Lyon --email a@exemple.fr <<'EOF'
{
  "transaction_type": [
    "Obligatoire pour cette catégorie."
  ]
}
EOF
    expect 1 listings list --created-after 2026-09-01Tfoo <<'EOF'
{
  "created_after": [
    "Date-heure ISO 8601 invalide."
  ]
}
EOF
    expect 1 images add remplacement-osteopathe-a-toulouse --file "$work/files/notes.jpg" <<'EOF'
{
  "image": [
    "Le fichier n'est pas une image valide."
  ]
}
EOF
    expect 1 contact send --email a@exemple.fr --message "Bonjour" --phone "0123456789 0123456789 0123456789" <<'EOF'
{
  "phone": [
    "Au plus 20 caractères."
  ]
}
EOF
    same "token kept after refusals" "$(cat "$token_file")" "$token"
    check_token_file "$token_file"
}

# No usable service: wrong certificates, nothing listening. The token file
# is never touched.
scenario_transport_failures() {
    export HOME=$work/transport
    mkdir -p "$HOME/.config/talvirune"
    chmod 700 "$HOME/.config/talvirune"
    local token_file=$HOME/.config/talvirune/token
    printf 'jeton-de-test' >"$token_file"

    local reason
    start_service --cert "$CERTS/rogue.pem" --key "$CERTS/rogue.key"
    for reason in "SSL certificate problem: unable to get local issuer certificate"; do
        expect 1 me <<EOF
{
  "detail": "Impossible de joindre https://talvirune.fr : $reason"
}
EOF
        expect 1 login --email marie.dupont@exemple.fr --password motdepasse <<EOF
{
  "detail": "Impossible de joindre https://talvirune.fr : $reason"
}
EOF
    done
    same "requests through an unknown CA" "$(request_count)" 0

    start_service --cert "$CERTS/otherhost.pem" --key "$CERTS/otherhost.key"
    expect 1 me <<'EOF'
{
  "detail": "Impossible de joindre https://talvirune.fr : SSL: no alternative certificate subject name matches target host name 'talvirune.fr'"
}
EOF
    same "requests to the wrong host name" "$(request_count)" 0

    stop_service
    tv listings list
    same "exit status with the service down" "$status" 1
    same "stderr with the service down" "$(cat "$work/err")" ""
    if jq -e '(keys == ["detail"]) and (.detail | test("^Impossible de joindre https://talvirune\\.fr : Failed to connect to talvirune\\.fr port 443 after [0-9]+ ms: Couldn.t connect to server$"))' \
        "$work/out" >/dev/null; then
        pass
    else
        fail "service down: $(cat "$work/out")"
    fi
    # Logging out needs the service to agree: the token stays.
    tv logout
    same "logout with the service down" "$status" 1
    if jq -e '.detail | startswith("Impossible de joindre https://talvirune.fr : Failed to connect")' \
        "$work/out" >/dev/null; then
        pass
    else
        fail "logout with the service down: $(cat "$work/out")"
    fi
    same "token kept" "$(cat "$token_file")" "jeton-de-test"
    same "token file mode kept" "$(stat -c %a "$token_file")" 644
}

# Redirects: the token follows one on the same origin only.
scenario_redirects() {
    start_service \
        --redirect /api/listings/meme-origine=https://talvirune.fr/api/me \
        --redirect /api/listings/autre-hote=https://images.talvirune.test/api/me \
        --redirect /api/listings/autre-port=https://talvirune.fr:8443/api/me \
        --redirect /api/listings/en-clair=http://talvirune.fr/api/me
    export HOME=$work/redirects
    expect 0 login --email marie.dupont@exemple.fr --password motdepasse <<'EOF'
{
  "email": "marie.dupont@exemple.fr",
  "is_staff": false
}
EOF
    local bearer
    bearer="Bearer $(cat "$HOME/.config/talvirune/token")"

    expect 0 listings get meme-origine <<'EOF'
{
  "date_joined": "2026-02-27T10:00:00Z",
  "email": "marie.dupont@exemple.fr",
  "id": 2,
  "is_active": true,
  "is_staff": false
}
EOF
    same "same-origin hop" "$(last_request '[.host, .port, .path, .headers.Authorization]')" \
        "[\"talvirune.fr\",443,\"/api/me\",\"$bearer\"]"

    local unauthenticated='{
  "detail": "Informations d'"'"'authentification non fournies."
}'
    expect 1 listings get autre-hote <<<"$unauthenticated"
    same "other-host hop" "$(last_request '[.host, .port, .path, .headers.Authorization]')" \
        '["images.talvirune.test",443,"/api/me",null]'
    expect 1 listings get autre-port <<<"$unauthenticated"
    same "other-port hop" "$(last_request '[.host, .port, .path, .headers.Authorization]')" \
        '["talvirune.fr:8443",8443,"/api/me",null]'
    same "requests seen with the token" \
        "$(requests '[.[] | select(.headers.Authorization != null) | .path]')" \
        '["/api/listings/meme-origine","/api/me","/api/listings/autre-hote","/api/listings/autre-port"]'

    local before
    before=$(request_count)
    expect 1 listings get en-clair <<'EOF'
{
  "detail": "Impossible de joindre https://talvirune.fr : Protocol \"http\" not supported or disabled in libcurl"
}
EOF
    same "no plain-http hop" "$(request_count)" "$((before + 1))"
}
