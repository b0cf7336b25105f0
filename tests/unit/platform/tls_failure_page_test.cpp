#include "platform/tls_failure_page.h"

#include <gtest/gtest.h>

namespace velmora::platform {
namespace {

// The host and the error come from the network's side: they are shown as
// text, never read as markup.
TEST(TlsFailurePage, NamesTheHostAndTheErrorAsText) {
  struct Row {
    const char* host;
    const char* problem;
    const char* shown_host;
    const char* shown_problem;
  };
  const Row rows[] = {
      {"site.example", "le certificat a expiré", "« site.example » :", "Erreur : le certificat a expiré</p>"},
      {"<script>alert(1)</script>", "a & b \"c\" 'd'", "« &lt;script&gt;alert(1)&lt;/script&gt; » :",
       "Erreur : a &amp; b &quot;c&quot; &#39;d&#39;</p>"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.host);
    const auto page = tls_failure_page(row.host, row.problem);
    EXPECT_NE(page.find(row.shown_host), std::string::npos) << page;
    EXPECT_NE(page.find(row.shown_problem), std::string::npos) << page;
    EXPECT_NE(page.find("<title>Connexion non sécurisée</title>"), std::string::npos);
    EXPECT_EQ(page.find("<script"), std::string::npos) << page;
  }
}

}  // namespace
}  // namespace velmora::platform
