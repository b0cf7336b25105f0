#include "app/assets.h"
#include "app/config.h"

#include <brotli/encode.h>
#include <gtest/gtest.h>

using namespace velmora::app;

namespace {

std::vector<unsigned char> pack(std::string_view text) {
  std::size_t size = BrotliEncoderMaxCompressedSize(text.size()) + 16;
  std::vector<unsigned char> out(size);
  EXPECT_TRUE(BrotliEncoderCompress(5, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, text.size(),
                                    reinterpret_cast<const std::uint8_t*>(text.data()), &size, out.data()));
  out.resize(size);
  return out;
}

// A page of a document, a script, a style sheet, a font, a nested index and a
// file whose stored stream is broken.
struct Fixture {
  std::vector<unsigned char> doc = pack("<!doctype html><title>Velmora</title>");
  std::vector<unsigned char> js = pack("console.log('page')");
  std::vector<unsigned char> css = pack("body{}");
  std::vector<unsigned char> font = pack("wOF2font");
  std::vector<unsigned char> aide = pack("<p>aide</p>");
  std::vector<unsigned char> broken{0x1b, 0xff, 0x00, 0x12};
  std::vector<AssetEntry> entries{
      {"/index.html", doc},      {"/assets/index-Bl-3XYi0.js", js}, {"/assets/index-BlTlY4de.css", css},
      {"/assets/f.woff2", font}, {"/aide/index.html", aide},        {"/assets/casse.js", broken},
  };
  std::string_view hash = "'sha256-AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA='";
  AssetTable table{entries, std::span(&hash, 1), {}};
};

}  // namespace

TEST(ServeAsset, PathsTable) {
  Fixture f;
  struct {
    const char* path;
    const char* body;
    const char* type;
  } cases[] = {
      {"/", "<!doctype html><title>Velmora</title>", "text/html"},
      {"", "<!doctype html><title>Velmora</title>", "text/html"},
      {"/reglages", "<!doctype html><title>Velmora</title>", "text/html"},
      {"/index", "<!doctype html><title>Velmora</title>", "text/html"},
      {"/assets/index-Bl-3XYi0.js", "console.log('page')", "text/javascript"},
      {"/assets/index-Bl-3XYi0.js/", "console.log('page')", "text/javascript"},
      {"/assets/index%2DBl-3XYi0%2ejs", "console.log('page')", "text/javascript"},
      {"/assets/index-BlTlY4de.css", "body{}", "text/css"},
      {"/assets/f.woff2", "wOF2font", "application/font-woff"},
      {"/aide", "<p>aide</p>", "text/html"},
      {"/assets/casse.js", "<!doctype html><title>Velmora</title>", "text/html"},
      {"/%zz", "<!doctype html><title>Velmora</title>", "text/html"},
  };
  for (const auto& c : cases) {
    auto answer = serve_asset(f.table, c.path);
    ASSERT_TRUE(answer) << c.path;
    EXPECT_EQ(answer->body, c.body) << c.path;
    EXPECT_EQ(answer->content_type, c.type) << c.path;
    EXPECT_EQ(answer->content_security_policy.has_value(), std::string_view(c.type) == "text/html") << c.path;
  }
}

TEST(ServeAsset, DocumentPolicyListsTheScriptHashInScriptSrc) {
  Fixture f;
  auto answer = serve_asset(f.table, "/");
  ASSERT_TRUE(answer && answer->content_security_policy);
  const auto& csp = *answer->content_security_policy;
  EXPECT_NE(csp.find("script-src 'self' 'wasm-unsafe-eval' 'sha256-AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=';"),
            std::string::npos)
      << csp;
  EXPECT_TRUE(csp.starts_with("default-src 'self'; ")) << csp;
  // No blob: scripts; nothing embedded, no base change, no form posts.
  EXPECT_TRUE(csp.ends_with("; object-src 'none'; frame-src 'none'; base-uri 'none'; form-action 'none'")) << csp;
  EXPECT_EQ(csp.find("blob:"), csp.find("media-src 'self' blob:") + std::string_view("media-src 'self' ").size())
      << "blob: only for media";
  EXPECT_EQ(csp.find("sha256"), csp.rfind("sha256")) << "the hash is added once";
}

TEST(ServeAsset, NoDocumentAtAllIsNotFound) {
  Fixture f;
  f.table.entries = std::span(f.entries).subspan(1, 1);  // only the script
  EXPECT_FALSE(serve_asset(f.table, "/nothing"));
  EXPECT_TRUE(serve_asset(f.table, "/assets/index-Bl-3XYi0.js"));
}
