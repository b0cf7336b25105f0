// The devices the development hub has signed in, and how they outlive a
// restart: kept in a file of their own, each known by the SHA-256 of its token
// (the token itself is never written), with the account it signs in.
#pragma once

#include "util/result.h"

#include <filesystem>
#include <map>
#include <string>
#include <string_view>

namespace velmora::devhub {

struct Account {
  std::string utilisateur = "Camille Martin";
  bool admin = false;
  std::string appareil = "PC de test";
};

// By token hash (`token_hash`).
using Devices = std::map<std::string, Account>;

// The SHA-256 of the token, in lower-case hex.
[[nodiscard]] std::string token_hash(std::string_view token);

// The devices of `file`; none when it does not exist. A file that is not such
// a list is an error, and stays as it is.
[[nodiscard]] Result<Devices> read_devices(const std::filesystem::path& file);
// Replaces `file` whole, mode 0600.
[[nodiscard]] Status write_devices(const std::filesystem::path& file, const Devices& devices);

}  // namespace velmora::devhub
