#include <gtest/gtest.h>

#include "fakes/memory_store.h"

namespace velmora::auth {
namespace {

const std::string hub = "https://hub.example";

DeviceToken issued(std::string value) { return {std::move(value), hub}; }

TEST(TokenStore, SaveReplacesAndReadGivesItBackWithItsOrigin) {
  MemoryStore store;
  EXPECT_EQ(read_token(store), std::nullopt);
  ASSERT_TRUE(save_token(store, issued("vlm_premier")));
  ASSERT_TRUE(save_token(store, DeviceToken{"vlm_second", "https://autre.example"}));
  EXPECT_EQ(read_token(store), (DeviceToken{"vlm_second", "https://autre.example"}));
  ASSERT_TRUE(save_token(store, issued("")));
  EXPECT_EQ(read_token(store), issued(""));
}

TEST(TokenStore, ATokenStoredWithoutOriginCountsAsTheBuiltInHubs) {
  MemoryStore store;
  store.set_secret("vlm_ancien");
  const auto read = read_token(store);
  ASSERT_TRUE(read);
  EXPECT_EQ(read->value, "vlm_ancien");
  EXPECT_EQ(read->origin, hub_origin(builtin_hub_url()));
  EXPECT_FALSE(read->origin.empty());
}

TEST(TokenStore, LengthLimitCountsUtf16Units) {
  MemoryStore store;
  EXPECT_TRUE(save_token(store, issued(std::string(1280, 'a'))));
  auto too_long = save_token(store, issued(std::string(1281, 'a')));
  ASSERT_FALSE(too_long);
  EXPECT_EQ(too_long.error(), "impossible d'enregistrer le jeton");
  // 640 characters outside the BMP are 1,280 UTF-16 units: still accepted.
  std::string astral;
  for (int i = 0; i < 640; ++i) astral += "\xF0\x9F\x98\x80";
  EXPECT_TRUE(save_token(store, issued(astral)));
  EXPECT_FALSE(save_token(store, issued(astral + "a")));
  EXPECT_EQ(read_token(store), issued(astral)) << "a refused save leaves the stored token as it was";
}

TEST(TokenStore, FailuresGiveTheirTexts) {
  MemoryStore store;
  store.set_available(false);
  EXPECT_EQ(save_token(store, issued("vlm_x")).error(), "coffre d'identifiants indisponible");
  EXPECT_EQ(delete_token(store).error(), "coffre d'identifiants indisponible");
  EXPECT_EQ(read_token(store), std::nullopt);

  store.set_available(true);
  store.set_write_fails(true);
  EXPECT_EQ(save_token(store, issued("vlm_x")).error(), "impossible d'enregistrer le jeton");

  auto nothing = delete_token(store);
  EXPECT_FALSE(nothing) << "deleting when nothing is stored is an error";
}

TEST(TokenStore, DamagedSecretReadsAsNone) {
  MemoryStore store;
  store.set_secret(std::string("vlm_\xff\xfe", 6));
  EXPECT_EQ(read_token(store), std::nullopt);
  store.set_secret(std::string("vlm_\xed\xa0\x80", 7));  // an encoded surrogate
  EXPECT_EQ(read_token(store), std::nullopt);
}

TEST(TokenStore, MachineNameIsNeverEmpty) {
  auto name = machine_name();
  EXPECT_FALSE(name.empty());
  EXPECT_TRUE(utf16_units(name));
}

}  // namespace
}  // namespace velmora::auth
