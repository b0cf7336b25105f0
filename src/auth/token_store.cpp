/*
 * Checks device tokens against the UTF-8 and length rules and passes them to a CredentialStore,
 * each operation opening the store first. The task forms run the same blocking calls on the given
 * executor, each lambda holding its own copy of the store pointer so the store outlives the job.
 */
#include "auth/token_store.h"

namespace velmora::auth {

std::optional<std::size_t> utf16_units(std::string_view text) {
  std::size_t units = 0;
  for (std::size_t i = 0; i < text.size();) {
    const auto c = static_cast<unsigned char>(text[i]);
    // Sequence length from the lead byte; a stray continuation byte or an invalid lead byte gives
    // 0 and the text is refused.
    std::size_t len = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xe ? 3 : (c >> 3) == 0x1e ? 4 : 0;
    if (len == 0 || i + len > text.size()) return std::nullopt;
    std::uint32_t cp = len == 1 ? c : len == 2 ? (c & 0x1f) : len == 3 ? (c & 0x0f) : (c & 0x07);
    for (std::size_t k = 1; k < len; ++k) {
      const auto cc = static_cast<unsigned char>(text[i + k]);
      if ((cc & 0xc0) != 0x80) return std::nullopt;
      cp = (cp << 6) | (cc & 0x3f);
    }
    const std::uint32_t min_for_len[] = {0, 0, 0x80, 0x800, 0x10000};
    // Refuses overlong forms, values past U+10FFFF and surrogates. Example: C3 A9 gives 0xE9, at
    // least 0x80, so one unit; F0 9F 98 80 gives 0x1F600, so two units.
    if (cp < min_for_len[len] || cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff)) return std::nullopt;
    units += cp >= 0x10000 ? 2 : 1;
    i += len;
  }
  return units;
}

std::string legacy_token_origin() { return hub_origin(builtin_hub_url()); }

Status save_token(CredentialStore& store, const DeviceToken& token) {
  if (!store.open()) return fail("coffre d'identifiants indisponible");
  auto units = utf16_units(token.value);
  // A 1,281-unit token is refused before the store is written.
  if (!units || *units > max_token_utf16_units) return fail("impossible d'enregistrer le jeton");
  if (!store.write(token)) return fail("impossible d'enregistrer le jeton");
  return {};
}

std::optional<DeviceToken> read_token(CredentialStore& store) {
  if (!store.open()) return std::nullopt;
  auto stored = store.read();
  if (!stored || !utf16_units(stored->value)) return std::nullopt;
  if (stored->origin.empty()) stored->origin = legacy_token_origin();
  return stored;
}

Status delete_token(CredentialStore& store) {
  if (!store.open()) return fail("coffre d'identifiants indisponible");
  return store.erase();
}

Task<std::optional<DeviceToken>> read_stored_token(Executor blocking, std::shared_ptr<CredentialStore> store) {
  try {
    auto read = [store] { return read_token(*store); };
    co_return co_await run_blocking(blocking, std::move(read));
  } catch (const std::exception&) {
    // A failure of the blocking thread itself counts as no token.
    co_return std::nullopt;
  }
}

Task<Status> save_token_task(Executor blocking, std::shared_ptr<CredentialStore> store, DeviceToken token) {
  // The token is moved into the lambda, so it stays alive until the blocking job returns.
  auto save = [store, token = std::move(token)] { return save_token(*store, token); };
  co_return co_await run_blocking(blocking, std::move(save));
}

Task<Status> delete_stored_token(Executor blocking, std::shared_ptr<CredentialStore> store) {
  auto erase = [store] { return delete_token(*store); };
  co_return co_await run_blocking(blocking, std::move(erase));
}

}  // namespace velmora::auth
