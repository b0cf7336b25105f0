/*
 * Fills a fixed French HTML template with the host and the certificate problem, each passed
 * through html_escape so that neither can add markup.
 */
#include "platform/tls_failure_page.h"

#include "util/html.h"

#include <fmt/format.h>

namespace velmora::platform {

std::string tls_failure_page(std::string_view host, std::string_view problem) {
  // The CSS braces are doubled because fmt reads single ones as fields, so the two bare {} take
  // the host, then the problem; the policy meta allows nothing but inline style.
  return fmt::format(
      R"(<!doctype html>
<html lang="fr">
<head>
<meta charset="utf-8">
<meta http-equiv="Content-Security-Policy" content="default-src 'none'; style-src 'unsafe-inline'">
<title>Connexion non sécurisée</title>
<style>
body {{ font-family: system-ui, sans-serif; margin: 0; padding: 48px; color: #1d2433; background: #f6f7f9; }}
main {{ max-width: 640px; margin: 0 auto; }}
h1 {{ font-size: 22px; margin: 0 0 16px; }}
p {{ line-height: 1.5; }}
.err {{ padding: 12px 16px; border-left: 4px solid #c0392b; background: #fff; }}
</style>
</head>
<body>
<main>
<h1>Connexion non sécurisée</h1>
<p>Velmora n'a pas ouvert « {} » : le certificat de sécurité du site a été refusé.</p>
<p class="err">Erreur : {}</p>
<p>Vérifiez l'adresse, ou réessayez plus tard.</p>
</main>
</body>
</html>
)",
      html_escape(host), html_escape(problem));
}

}  // namespace velmora::platform
