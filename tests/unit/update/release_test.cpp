/*
 * Checks parse_release on latest.json bodies. It takes version, notes and publication date from
 * the top level, and url, signature and an optional size from the linux-x86_64 entry only. Each
 * malformed or missing field gives its own message behind one shared prefix. An announced size is
 * refused once it passes the 512 MiB package cap, and the cap itself is accepted.
 */
#include "update/release.h"

#include <gtest/gtest.h>

namespace velmora::update {
namespace {

// The windows entry is ignored. semver is parsed from a prerelease version, giving minor 6.
TEST(ReleaseRecord, ReadsThisPlatformsEntry) {
  auto release = parse_release(R"({"version": "0.6.0-beta.1", "notes": "Nouveautés", "pub_date": "2026-12-01T10:00:00Z",
    "platforms": {"windows-x86_64": {"url": "https://dl/w.exe", "signature": "W"},
                  "linux-x86_64": {"url": "https://dl/l.tar.zst", "signature": "U0lH", "size": 1234}}})");
  ASSERT_TRUE(release) << release.error();
  EXPECT_EQ(release->version, "0.6.0-beta.1");
  EXPECT_EQ(release->semver.minor, 6u);
  EXPECT_EQ(release->notes, "Nouveautés");
  EXPECT_EQ(release->pub_date, "2026-12-01T10:00:00Z");
  EXPECT_EQ(release->url, "https://dl/l.tar.zst");
  EXPECT_EQ(release->signature, "U0lH");
  EXPECT_EQ(release->size, 1234u);

  // A record without notes or size parses, with empty notes and no size.
  auto minimal =
      parse_release(R"({"version": "1.0.0", "platforms": {"linux-x86_64": {"url": "https://a/b", "signature": "s"}}})");
  ASSERT_TRUE(minimal) << minimal.error();
  EXPECT_EQ(minimal->notes, "");
  EXPECT_FALSE(minimal->size);
}

TEST(ReleaseRecord, SaysWhatIsWrong) {
  const std::string entry = R"("linux-x86_64": {"url": "https://a/b", "signature": "s"})";
  // An empty expected message means only the shared prefix is checked, for input that is not JSON
  // at all.
  const std::pair<std::string, std::string> cases[] = {
      {"pas du JSON", ""},
      {"[]", "latest.json illisible : objet JSON attendu"},
      {R"({"platforms": {)" + entry + "}}", "latest.json illisible : « version » manquant ou n'est pas un texte"},
      {R"({"version": 6, "platforms": {)" + entry + "}}",
       "latest.json illisible : « version » manquant ou n'est pas un texte"},
      {R"({"version": "v0.6.0", "platforms": {)" + entry + "}}", "latest.json illisible : version « v0.6.0 » invalide"},
      {R"({"version": "0.6.0", "notes": 3, "platforms": {)" + entry + "}}",
       "latest.json illisible : « notes » n'est pas un texte"},
      {R"({"version": "0.6.0"})", "latest.json illisible : « platforms » manquant"},
      {R"({"version": "0.6.0", "platforms": {"windows-x86_64": {"url": "https://a", "signature": "s"}}})",
       "latest.json illisible : aucun paquet pour la plateforme « linux-x86_64 »"},
      {R"({"version": "0.6.0", "platforms": {"linux-x86_64": {"signature": "s"}}})",
       "latest.json illisible : « url » manquant ou n'est pas un texte pour « linux-x86_64 »"},
      {R"({"version": "0.6.0", "platforms": {"linux-x86_64": {"url": "https://a"}}})",
       "latest.json illisible : « signature » manquant ou n'est pas un texte pour « linux-x86_64 »"},
      {R"({"version": "0.6.0", "platforms": {"linux-x86_64": {"url": "http://a/b", "signature": "s"}}})",
       "latest.json illisible : adresse du paquet refusée (https uniquement) : http://a/b"},
      {R"({"version": "0.6.0", "platforms": {"linux-x86_64": {"url": "https://a/b", "signature": "s", "size": -1}}})",
       "latest.json illisible : « size » n'est pas un nombre entier d'octets"},
  };
  for (const auto& [body, error] : cases) {
    auto release = parse_release(body);
    ASSERT_FALSE(release) << body;
    if (!error.empty()) {
      EXPECT_EQ(release.error(), error) << body;
    }
    // Every refusal, whatever its field, starts with the same prefix.
    EXPECT_TRUE(release.error().starts_with("latest.json illisible : ")) << release.error();
  }
}

// The package's size may lower the 512 MiB cap, never raise it.
TEST(ReleaseRecord, ASizeAboveTheCapIsRefused) {
  auto with_size = [](const std::string& size) {
    return parse_release(R"({"version": "0.6.0", "platforms": {"linux-x86_64": {"url": "https://a/b", "signature": "s",
      "size": )" + size + "}}}");
  };
  // 536870912 is 512 × 1024 × 1024, exactly package_cap, so it is accepted and kept as the size.
  auto at_cap = with_size("536870912");
  ASSERT_TRUE(at_cap) << at_cap.error();
  EXPECT_EQ(at_cap->size, package_cap);
  // One byte over the cap, a far larger value, and the largest 64-bit value are all refused. The
  // message shows each number exactly as written.
  const std::pair<std::string, std::string> refused[] = {
      {"536870913", "536870913"},
      {"1000000000000000", "1000000000000000"},
      {"18446744073709551615", "18446744073709551615"},
  };
  for (const auto& [size, shown] : refused) {
    auto release = with_size(size);
    ASSERT_FALSE(release) << size;
    // Sizes over the cap are reported as "refusé", not with the "illisible" prefix used for
    // malformed records.
    EXPECT_EQ(release.error(), "latest.json refusé : le paquet annonce " + shown +
                                   " octets (« size »), au-delà de la limite de 512 Mio");
  }
}

}  // namespace
}  // namespace velmora::update
