# What the program prints, as JSON values built from the fake service's
# seeded world: each expectation is a base object with the fields that
# differ. The harness renders them as the program does (sorted keys, two
# spaces, UTF-8) and compares bytes.

def ok: {ok: true};
def detail(text): {detail: text};
def field_error(field; text): {(field): [text]};

# A list reply: one page of `results`.
def page(results; limit; offset; count): {count: count, limit: limit, offset: offset, results: results};
def page(results): page(results; 20; 0; results | length);

def marie: {
  id: 2, email: "marie.dupont@exemple.fr", is_staff: false, is_active: true,
  date_joined: "2026-02-27T10:00:00Z"
};
def signed_in(email; staff): {email: email, is_staff: staff};

# A listing as an administrator sees it: every field null unless `changes`
# sets it. `as_user` is what an ordinary account sees of it.
def listing(changes): {
  category: null, title: null, description: null, country: null, department: null, city: null,
  email: null, profession: null, job_type: null, start_date: null, end_date: null, salary: null,
  transaction_type: null, phone: null, surface: null, price: null, slug: null, images: [],
  is_active: true, is_external: false, deactivated_at: null, user_email: null,
  created_at: null, updated_at: null
} + changes;
def as_user: del(.email, .phone, .is_external, .deactivated_at, .user_email);
def dated(at): .created_at = at | .updated_at = at;
def image(slug; id; order): {id: id, order: order, url: "/media/annonces/\(slug)/\(id).jpg"};

def toulouse: listing({
  slug: "remplacement-osteopathe-a-toulouse", category: "offre-demploi-remplacement",
  title: "Remplacement ostéopathe à Toulouse",
  description: "Cabinet lumineux en centre-ville, patientèle fidèle.\nRemplacement d'un mois.",
  country: "france", department: "haute-garonne", city: "Toulouse", email: "cabinet.toulouse@exemple.fr",
  profession: "osteopathe", job_type: "Remplacement", start_date: "2026-10-01", end_date: "2026-10-31",
  salary: "70 % des honoraires", phone: "0561000000", user_email: "marie.dupont@exemple.fr"
}) | dated("2026-09-01T10:00:00Z");

def cabinet_lyon: listing({
  slug: "cabinet-a-louer-a-lyon", category: "locaux", title: "Cabinet à louer à Lyon",
  description: "Local de 35 m² au rez-de-chaussée, accessible.", country: "france", department: "rhone",
  city: "Lyon", email: "gestion@exemple.fr", transaction_type: "Location", surface: 35, price: 900,
  user_email: "admin@talvirune.fr"
}) | dated("2026-09-12T10:00:00Z");

def massage_table: listing({
  slug: "table-de-massage-electrique", category: "materiel", title: "Table de massage électrique",
  description: "Très bon état, hauteur variable.", country: "belgique", city: "Bruxelles",
  email: "vente@exemple.be", price: 450.5, is_external: true
}) | dated("2026-08-20T10:00:00Z");

def geneve: listing({
  slug: "collaboration-kinesitherapeute-a-geneve", category: "offre-demploi-remplacement",
  title: "Collaboration kinésithérapeute à Genève", description: "Poste pourvu.", country: "suisse",
  city: "Genève", email: "marie.dupont@exemple.fr", profession: "kinesitherapeute",
  job_type: "Collaboration", is_active: false, deactivated_at: "2026-08-16T10:00:00Z",
  user_email: "marie.dupont@exemple.fr"
}) | dated("2026-07-01T10:00:00Z");

def message(id; email; text; phone; at): {id: id, email: email, message: text, phone: phone, created_at: at};
def patient_message:
  message(1; "patient@exemple.fr"; "Bonjour, l'annonce de Lyon est-elle encore disponible ?"; null;
          "2026-09-13T10:00:00Z");
def login_message:
  message(2; "jean.martin@exemple.fr"; "Problème de connexion à mon compte."; "0612345678";
          "2026-09-14T10:00:00Z");

def reveal(id; listing; kind; at):
  {id: id, listing: listing, kind: kind, user_email: "marie.dupont@exemple.fr", created_at: at};
