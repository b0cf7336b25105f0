// Certificates: those a window accepts beyond the system's trust (the
// development hub's and a test site's, each for the one host it was given
// for), and the page of our own shown where a certificate is refused.
#include "platform/linux/desktop_gtk_internal.h"

#include "platform/tls_failure_page.h"
#include "util/log.h"

#include <array>
#include <utility>

namespace velmora::platform::gtk_desktop {

namespace {

// The host of an address in lower case, as WebKit keys its allowances; empty when none.
std::string host_of(const std::string& url) {
  GUri* uri = g_uri_parse(url.c_str(), G_URI_FLAGS_NONE, nullptr);
  if (!uri) return {};
  std::string host;
  if (const char* raw = g_uri_get_host(uri)) {
    char* lower = g_ascii_strdown(raw, -1);
    host = lower;
    g_free(lower);
  }
  g_uri_unref(uri);
  return host;
}

// What the certificate check found, in the user's words.
std::string tls_problem(GTlsCertificateFlags errors) {
  static constexpr std::array<std::pair<GTlsCertificateFlags, const char*>, 7> words{{
      {G_TLS_CERTIFICATE_UNKNOWN_CA, "le certificat n'est pas signé par une autorité reconnue"},
      {G_TLS_CERTIFICATE_BAD_IDENTITY, "le certificat ne correspond pas à l'adresse du site"},
      {G_TLS_CERTIFICATE_NOT_ACTIVATED, "le certificat n'est pas encore valable"},
      {G_TLS_CERTIFICATE_EXPIRED, "le certificat a expiré"},
      {G_TLS_CERTIFICATE_REVOKED, "le certificat a été révoqué"},
      {G_TLS_CERTIFICATE_INSECURE, "le certificat repose sur un algorithme qui n'est plus sûr"},
      {G_TLS_CERTIFICATE_GENERIC_ERROR, "le certificat est invalide"},
  }};
  std::string text;
  for (const auto& [flag, word] : words) {
    if (!(errors & flag)) continue;
    if (!text.empty()) text += " ; ";
    text += word;
  }
  return text.empty() ? "le certificat est invalide" : text;
}

}  // namespace

// WebKit's own page for a refused certificate is in English and offers to
// go on; ours says what happened in French, and offers nothing.
gboolean LinuxDesktop::on_tls_failure(WebKitWebView* view, gchar* failing_uri, GTlsCertificate*,
                                      GTlsCertificateFlags errors, gpointer rec_ptr) {
  auto* rec = static_cast<WindowRec*>(rec_ptr);
  const bool shown = guarded("certificat refusé", false, [&] {
    const std::string url = failing_uri ? failing_uri : "";
    std::string host = host_of(url);
    if (host.empty()) host = url;
    const std::string problem = tls_problem(errors);
    log::main()->warn("certificat refusé dans la fenêtre {} : {} ({})", rec->label, host, problem);
    webkit_web_view_load_alternate_html(view, tls_failure_page(host, problem).c_str(), failing_uri, nullptr);
    return true;
  });
  return shown ? TRUE : FALSE;
}

// A context is shared by its views, so an allowance holds for that host in
// each of them; only the dev hub presents that exact certificate there. The
// application windows' context is apart from the login window's.
void LinuxDesktop::allow_certificate_for(const WindowRec& rec) {
  const auto& allowed = options_.allowed_certificate;
  const bool test_site = rec.options.app_web_data && !options_.app_test_certificate.empty();
  if (rec.options.url.empty() || (!allowed && !test_site)) return;
  const std::string host = host_of(rec.options.url);
  if (host.empty()) return;
  auto* context = webkit_web_view_get_context(rec.view);
  if (test_site) allow_certificate(context, options_.app_test_certificate, host, rec);
  if (!allowed) return;
  const bool hub_application = rec.options.app_web_data && allowed->hub_url && host_of(allowed->hub_url()) == host;
  if (allowed->window_label == rec.label || hub_application) allow_certificate(context, allowed->pem_file, host, rec);
}

void LinuxDesktop::allow_certificate(WebKitWebContext* context, const std::string& pem_file, const std::string& host,
                                     const WindowRec& rec) {
  GError* error = nullptr;
  GTlsCertificate* certificate = g_tls_certificate_new_from_file(pem_file.c_str(), &error);
  if (!certificate) {
    log::main()->warn("certificat de développement {} : {}", pem_file, take_error(error));
    return;
  }
  webkit_web_context_allow_tls_certificate_for_host(context, certificate, host.c_str());
  g_object_unref(certificate);
  log::main()->info("certificat de développement accepté pour {} dans la fenêtre {}", host, rec.label);
}

}  // namespace velmora::platform::gtk_desktop
