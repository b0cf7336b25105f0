/*
 * Builds the hub's HTML pages as strings. Each page other than the demo applications is wrapped by
 * page(), which adds the shared style sheet and escapes the title; each outside value is passed
 * through html_escape before it enters the markup. parse_form decodes the bodies that these pages'
 * forms post back. admin_page renders a Json view gathered elsewhere, turning each value into text
 * with text_of. Demo applications and sample icons are looked up by name in small constant tables,
 * with a fallback for names that are not there.
 */
#include "devhub/pages.h"

#include "devhub/codec.h"
#include "devhub/server.h"

namespace velmora::devhub {

namespace {

// One style sheet serves both the hub's pages and the demo applications. It is a raw string, so
// the CSS needs no escaping.
constexpr std::string_view style = R"(<style>
body{font-family:system-ui,sans-serif;background:#0f1220;color:#e8eaf2;margin:0;padding:32px}
main{max-width:880px;margin:auto}
.card{background:#1a1f35;border-radius:12px;padding:20px 24px;margin:0 0 18px}
h1{font-size:22px}h2{font-size:17px;margin:0 0 12px}
button{background:#6c5ce7;color:#fff;border:0;border-radius:8px;padding:9px 16px;font-size:14px;cursor:pointer}
button.ghost{background:#2a3050}
input,select,textarea{background:#0f1220;color:#e8eaf2;border:1px solid #343b5e;border-radius:6px;padding:6px 8px}
form{display:inline-flex;gap:8px;align-items:center;flex-wrap:wrap;margin:4px 0}
pre{white-space:pre-wrap;word-break:break-all;font-size:12px;background:#0f1220;padding:8px;border-radius:6px}
.muted{color:#9aa0bb;font-size:13px}
table{border-collapse:collapse;width:100%;font-size:13px}td,th{text-align:left;padding:4px 6px;border-bottom:1px solid #2a3050}
</style>)";

// body is inserted as it is, so callers must escape their own values when building it. Only the
// title is escaped here.
std::string page(std::string_view title, const std::string& body) {
  std::string out = "<!doctype html><html lang=\"fr\"><head><meta charset=\"utf-8\"><title>";
  out += html_escape(title);
  out += "</title>";
  out += style;
  out += "</head><body><main>";
  out += body;
  out += "</main></body></html>";
  return out;
}

// Strings come out without JSON quotes and null as nothing. Anything else is dumped as compact
// JSON, so the number 3 becomes "3" and an array keeps its brackets.
std::string text_of(const Json& value) {
  if (value.is_string()) return value.get<std::string>();
  if (value.is_null()) return "";
  return dump_compact(value);
}

}  // namespace

std::map<std::string, std::string> parse_form(std::string_view body) {
  std::map<std::string, std::string> fields;
  // '+' becomes a space before percent-decoding, so a literal plus sent as %2B survives: "x+y%2B1"
  // decodes to "x y+1".
  auto decode = [](std::string_view part) {
    std::string spaced(part);
    for (char& c : spaced) {
      if (c == '+') c = ' ';
    }
    return percent_decode(spaced);
  };
  while (!body.empty()) {
    auto amp = body.find('&');
    std::string_view pair = body.substr(0, amp);
    auto eq = pair.find('=');
    // Empty pairs, as from "a=1&&b=2" or a trailing '&', are skipped. A key without '=' maps to an
    // empty value, and a repeated key keeps its last value.
    if (!pair.empty()) {
      fields[decode(pair.substr(0, eq))] = eq == std::string_view::npos ? "" : decode(pair.substr(eq + 1));
    }
    if (amp == std::string_view::npos) break;
    body.remove_prefix(amp + 1);
  }
  return fields;
}

std::string home_page() {
  return page("Hub de développement Velmora",
              "<h1>Hub de développement Velmora</h1><div class=card><p>Ce hub local sert le launcher pendant le "
              "développement.</p><p><a href=\"/admin\" style=\"color:#a29bfe\">Administration du hub</a></p></div>");
}

// The launcher tells the user to sign in, then to click « Autoriser »: the
// development account is signed in already, so only the button is left.
std::string login_page(const std::string& code, const std::string& machine, const std::string& utilisateur) {
  std::string body = "<h1>Connexion à Velmora</h1><div class=card>";
  body += "<p class=muted>Connecté en tant que " + html_escape(utilisateur) + " (compte du hub de développement)</p>";
  body += "<p>Le PC « " + html_escape(machine) + " » demande l'accès à votre compte Velmora.</p>";
  // The code comes back as a hidden field, so the POST to /connexion names the same code this page
  // was shown for.
  body += "<form method=post action=\"/connexion\"><input type=hidden name=code value=\"" + html_escape(code) +
          "\"><button type=submit id=confirmer>Autoriser</button></form></div>";
  return page("Connexion à Velmora", body);
}

std::string login_done_page(const std::string& machine) {
  return page("Connexion à Velmora", "<h1>Connexion à Velmora</h1><div class=card><p>" + html_escape(machine) +
                                         " est connecté. Vous pouvez fermer cette fenêtre.</p></div>");
}

std::string login_unknown_page() {
  return page("Connexion à Velmora",
              "<h1>Connexion à Velmora</h1><div class=card><p>Ce code est inconnu ou a déjà servi. Recommencez "
              "avec « Se connecter » dans le launcher.</p></div>");
}

std::string admin_page(const Json& view) {
  std::string b = "<h1>Hub de développement — administration</h1>";

  b += "<div class=card><h2>Sessions</h2>";
  // An empty list shows a hint, and the loop below then adds nothing.
  if (view["agents"].empty()) b += "<p class=muted>Aucun launcher connecté.</p>";
  for (const auto& agent : view["agents"]) {
    b += "<p>" + html_escape(text_of(agent["machine"])) + " <span class=muted>(launcher " +
         html_escape(text_of(agent["version"])) + ")</span></p>";
  }
  b += "<form method=post action=\"/admin/config\"><button class=ghost>Renvoyer la configuration</button></form> ";
  b += "<form method=post action=\"/admin/catalog\"><button class=ghost>Signaler un catalogue modifié</button></form>";
  b += "</div>";

  // A null gpu shows a dash; anything else is pretty-printed with a two-space indent and then
  // escaped.
  b += "<div class=card><h2>GPU</h2><pre>" + html_escape(view["gpu"].is_null() ? "—" : view["gpu"].dump(2)) +
       "</pre></div>";

  b += "<div class=card><h2>Notification</h2><form method=post action=\"/admin/notif\">"
       "<input name=titre placeholder=Titre value=\"Nouvelle notification\"><input name=texte placeholder=Texte>"
       "<input name=lien placeholder=Lien><button>Envoyer</button></form></div>";

  // Storage is dumped on one line, unlike gpu, because the pre block wraps long lines.
  b += "<div class=card><h2>Sauvegarde</h2><pre>" +
       html_escape(view["storage"].is_null() ? "—" : view["storage"].dump()) + "</pre>";
  b += "<p class=muted>Inventaire : " + html_escape(text_of(view["inventory"])) + " blob(s)</p>";
  b += "<form method=post action=\"/admin/fetch\"><input name=taille value=65536 size=8> octets "
       "<button>Confier un blob (fetch)</button></form>";
  b += "<table><tr><th>blob</th><th></th></tr>";
  // Each blob gets three forms posting to /admin/upload, /admin/prove and /admin/delete. The name
  // is escaped once and used both as cell text and as the hidden value.
  for (const auto& blob : view["blobs"]) {
    std::string name = html_escape(text_of(blob));
    b += "<tr><td>" + name + "</td><td>";
    for (const char* action : {"upload", "prove", "delete"}) {
      b += "<form method=post action=\"/admin/" + std::string(action) + "\"><input type=hidden name=blob value=\"" +
           name + "\"><button class=ghost>" + action + "</button></form> ";
    }
    b += "</td></tr>";
  }
  b += "</table>";
  for (const auto& line : view["storage_log"]) b += "<p class=muted>" + html_escape(text_of(line)) + "</p>";
  b += "</div>";

  b += "<div class=card><h2>Tunnel</h2><form method=post action=\"/admin/req\"><select name=svc>"
       "<option>ollama</option><option>comfy</option></select><input name=method value=GET size=6>"
       "<input name=path value=\"/api/tags\"><input name=body placeholder=Corps><button>Envoyer</button></form>";
  b += "<table><tr><th>id</th><th>requête</th><th>statut</th><th>résultat</th></tr>";
  // Each tunnel call is one table row, with its body in a pre block under the outcome.
  for (const auto& call : view["tunnel"]) {
    b += "<tr><td>" + html_escape(text_of(call["id"])) + "</td><td>" + html_escape(text_of(call["requete"])) +
         "</td><td>" + html_escape(text_of(call["status"])) + "</td><td>" + html_escape(text_of(call["outcome"])) +
         "<pre>" + html_escape(text_of(call["body"])) + "</pre></td></tr>";
  }
  b += "</table>";
  b += "<h2 style=\"margin-top:16px\">Relais WebSocket</h2><form method=post action=\"/admin/ws_open\">"
       "<input name=path value=\"/ws\"><button>Ouvrir</button></form>";
  // Every relay gets its own send and close forms, both carrying the escaped relay id as a hidden
  // field, followed by its frames one per line.
  for (const auto& relay : view["relays"]) {
    std::string id = html_escape(text_of(relay["id"]));
    b += "<p>" + id + " " + html_escape(text_of(relay["path"])) + " — " + html_escape(text_of(relay["state"])) +
         "</p><form method=post action=\"/admin/ws_msg\"><input type=hidden name=id value=\"" + id +
         "\"><input name=text placeholder=Texte><button class=ghost>Envoyer</button></form> "
         "<form method=post action=\"/admin/ws_close\"><input type=hidden name=id value=\"" +
         id + "\"><button class=ghost>Fermer</button></form><pre>";
    for (const auto& frame : relay["frames"]) b += html_escape(text_of(frame)) + "\n";
    b += "</pre>";
  }
  b += "</div>";

  b += "<div class=card><h2>Messages reçus</h2>";
  for (const auto& line : view["recent"]) b += "<pre>" + html_escape(text_of(line)) + "</pre>";
  b += "</div>";
  return page("Administration du hub", b);
}

namespace {

// What each demo application shows: its name in the catalogue, and what its text box holds.
struct DemoPage {
  std::string_view name, title, placeholder;
};
// A name in demo_apps with no entry here still gets a page, but with its raw name as title and the
// default placeholder.
constexpr DemoPage demo_pages[] = {{"notes", "Notes", "Vos notes…"}, {"tableau", "Tableau", "Vos tâches…"}};

// A linear scan of the static table. It returns a pointer into that table, which lives for the
// whole program, or null for an unknown name.
const DemoPage* demo_page(std::string_view name) {
  for (const auto& page : demo_pages)
    if (page.name == name) return &page;
  return nullptr;
}

}  // namespace

std::string_view demo_app_title(std::string_view name) {
  const DemoPage* page = demo_page(name);
  // An unknown name is its own title, so "site" stays "site".
  return page ? page->title : name;
}

std::string demo_app_page(std::string_view name) {
  const DemoPage* page = demo_page(name);
  // The title is escaped once and used in both the title element and the heading.
  const std::string safe = html_escape(demo_app_title(name));
  return "<!doctype html><html lang=\"fr\"><head><meta charset=\"utf-8\"><title>" + safe +
         "</title><link rel=\"icon\" type=\"image/svg+xml\" href=\"/icone.svg\">" + std::string(style) +
         "</head><body><main><h1>" + safe +
         "</h1><div class=card><p>Application de démonstration du hub de développement.</p>"
         "<textarea rows=10 style=\"width:100%\" placeholder=\"" +
         html_escape(page ? page->placeholder : "Votre texte…") + "\"></textarea></div></main></body></html>";
}

std::string sample_icon_svg(std::string_view name) {
  struct Icon {
    std::string_view name, color, letter;
  };
  // This table is separate from demo_pages and also covers sample applications that have no demo
  // page, such as "site" and "factorio".
  static constexpr Icon icons[] = {
      {"notes", "#6c5ce7", "N"}, {"tableau", "#00b894", "T"}, {"site", "#0984e3", "S"}, {"factorio", "#e17055", "F"}};
  for (const auto& icon : icons) {
    if (icon.name != name) continue;
    return "<svg xmlns=\"http://www.w3.org/2000/svg\" viewBox=\"0 0 64 64\"><rect width=\"64\" height=\"64\" rx=\"14\" "
           "fill=\"" +
           std::string(icon.color) +
           "\"/><text x=\"32\" y=\"43\" font-size=\"32\" text-anchor=\"middle\" fill=\"#fff\" "
           "font-family=\"sans-serif\">" +
           std::string(icon.letter) + "</text></svg>";
  }
  // For an unknown name the result is empty, and sample_icon_data_url still encodes it, giving a
  // data URL with no payload.
  return {};
}

std::string sample_icon_data_url(std::string_view name) {
  // Base64 keeps the SVG's quotes and '#' colours from breaking the URL.
  return "data:image/svg+xml;base64," + base64_encode(sample_icon_svg(name));
}

}  // namespace velmora::devhub
