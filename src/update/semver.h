// Semantic versions (major.minor.patch, then an optional pre-release after
// "-" and build metadata after "+") and their order: the three numbers, then
// the pre-release (none ranks above any), then the build metadata (none ranks
// below any). Identifiers of both parts compare numerically when both are
// digits, and otherwise as ASCII text, digits ranking first.
#pragma once

#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velmora::update {

struct Semver {
  std::uint64_t major = 0;
  std::uint64_t minor = 0;
  std::uint64_t patch = 0;
  std::vector<std::string> pre;    // dot-separated identifiers
  std::vector<std::string> build;  // dot-separated identifiers
};

// None when `text` is not a semantic version (no leading "v", no spaces,
// numbers without leading zeros except in the build metadata).
[[nodiscard]] std::optional<Semver> parse_semver(std::string_view text);

[[nodiscard]] std::strong_ordering compare(const Semver& a, const Semver& b);

}  // namespace velmora::update
