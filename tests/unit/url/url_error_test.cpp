// The parser's own error texts, which travel unchanged to the page, and the
// accessors that the icon cache and the address checks rely on.
#include "util/url.h"

#include <gtest/gtest.h>

namespace velmora {
namespace {

struct ErrorCase {
  const char* input;
  const char* error;
};

TEST(UrlErrors, EachFailureHasItsText) {
  const ErrorCase cases[] = {
      {"", "relative URL without a base"},
      {"   ", "relative URL without a base"},
      {"/favicon.ico", "relative URL without a base"},
      {"example.com/x", "relative URL without a base"},
      {"https://", "empty host"},
      {"https://:443/", "empty host"},
      {"https://user@/", "empty host"},
      {"https://?q", "empty host"},
      {"https://example.com:99999/", "invalid port number"},
      {"https://example.com:8a/", "invalid port number"},
      {"https://example.com:-1/", "invalid port number"},
      {"https://exa mple.com/", "invalid domain character"},
      {"https://exa%20mple.com/", "invalid domain character"},
      {"https://a<b.com/", "invalid domain character"},
      {"sc://a b/", "invalid domain character"},
      {"https://1.2.3.4.5/", "invalid IPv4 address"},
      {"https://256.0.0.1/", "invalid IPv4 address"},
      {"https://foo.09/", "invalid IPv4 address"},
      {"https://[::1/", "invalid IPv6 address"},
      {"https://[1:2:3:4:5:6:7:8:9]/", "invalid IPv6 address"},
      {"https://[::1.2.3.256]/", "invalid IPv6 address"},
      {"https://xn--a.com/", "invalid international domain name"},
      {"https://%C2%AD/", "invalid international domain name"},
      {"https://%ff.com/", "invalid international domain name"},
      {"https://a\u05D0.com/", "invalid international domain name"},  // Bidi rule
  };
  for (const auto& c : cases) {
    auto url = Url::parse(c.input);
    ASSERT_FALSE(url) << c.input << " parsed as " << url->href();
    EXPECT_EQ(url.error(), c.error) << c.input;
  }
}

// Where the current standard has moved on from Node 20 (so the oracle table
// leaves these out): "^" belongs to the path percent-encode set, and a space
// that ends an opaque path right before "?" or "#" is encoded, so the path
// never ends in a bare space and every serialization parses back to itself.
TEST(UrlStandard, CasesNewerThanTheOracle) {
  struct Case {
    const char* input;
    const char* href;
    const char* path;
  };
  const Case cases[] = {
      {"https://example.com/a^b", "https://example.com/a%5Eb", "/a%5Eb"},
      {"https://example.com/^?^#^", "https://example.com/%5E?^#^", "/%5E"},
      {"sc://host/^", "sc://host/%5E", "/%5E"},
      {"sc:a^b", "sc:a^b", "a^b"},  // an opaque path keeps "^"
      {"data:text/plain,a ?q", "data:text/plain,a%20?q", "text/plain,a%20"},
      {"sc:a #f", "sc:a%20#f", "a%20"},
      {"sc:a  ?q#f", "sc:a %20?q#f", "a %20"},
      {"sc:a b?q", "sc:a b?q", "a b"},
      {"sc:a ", "sc:a", "a"},  // trailing spaces of the input are trimmed first
      {"sc: ?", "sc:%20?", "%20"},
  };
  for (const auto& c : cases) {
    auto url = Url::parse(c.input);
    ASSERT_TRUE(url) << c.input << ": " << url.error();
    EXPECT_EQ(url->href(), c.href) << c.input;
    EXPECT_EQ(url->path(), c.path) << c.input;
    auto again = Url::parse(url->href());
    ASSERT_TRUE(again) << c.href;
    EXPECT_EQ(again->href(), url->href()) << c.input;
  }
}

TEST(UrlErrors, RelativeAgainstAnOpaqueBase) {
  auto base = Url::parse("mailto:someone@example.com");
  ASSERT_TRUE(base);
  auto url = base->join("x");
  ASSERT_FALSE(url);
  EXPECT_EQ(url.error(), "relative URL with a cannot-be-a-base base");
}

TEST(UrlAccessors, HostKindsAndPorts) {
  struct Case {
    const char* input;
    HostKind kind;
    const char* host;
    std::optional<std::uint16_t> port_or_default;
  };
  const Case cases[] = {
      {"https://Example.COM/", HostKind::domain, "example.com", 443},
      {"http://0x7f.1:8080/", HostKind::ipv4, "127.0.0.1", 8080},
      {"wss://[::FFFF:1.2.3.4]/", HostKind::ipv6, "[::ffff:102:304]", 443},
      {"file:///tmp/x", HostKind::empty, "", std::nullopt},
      {"sc://Opaque%41/", HostKind::opaque, "Opaque%41", std::nullopt},
  };
  for (const auto& c : cases) {
    auto url = Url::parse(c.input);
    ASSERT_TRUE(url) << c.input;
    EXPECT_EQ(url->host_kind(), c.kind) << c.input;
    EXPECT_EQ(url->host(), c.host) << c.input;
    EXPECT_EQ(url->port_or_default(), c.port_or_default) << c.input;
  }
  auto mailto = Url::parse("mailto:x@y");
  ASSERT_TRUE(mailto);
  EXPECT_EQ(mailto->host(), std::nullopt);
  EXPECT_TRUE(mailto->has_opaque_path());
}

TEST(UrlAccessors, OriginIgnoresPathQueryFragmentAndDefaultPort) {
  auto a = Url::parse("https://example.com/a/b?c=d#e");
  auto b = Url::parse("https://EXAMPLE.com:443");
  auto c = Url::parse("http://example.com/");
  auto d = Url::parse("https://example.com:8443/");
  ASSERT_TRUE(a && b && c && d);
  EXPECT_EQ(a->origin(), "https://example.com");
  EXPECT_EQ(a->origin(), b->origin());
  EXPECT_EQ(c->origin(), "http://example.com");
  EXPECT_EQ(d->origin(), "https://example.com:8443");
}

TEST(UrlAccessors, FaviconFallbackKeepsAuthorityAndDropsQuery) {
  auto page = Url::parse("https://u:p@example.com:8443/app/page?x=1#top");
  ASSERT_TRUE(page);
  auto icon = page->join("/favicon.ico");
  ASSERT_TRUE(icon);
  EXPECT_EQ(icon->href(), "https://u:p@example.com:8443/favicon.ico");
}

}  // namespace
}  // namespace velmora
