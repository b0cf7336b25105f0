// URL parsing and serialisation by the WHATWG URL Standard (the rules browsers
// and Node's `URL` follow): special schemes in full, others far enough to parse
// or refuse them. Pure functions, safe on any thread.
#pragma once

#include "util/result.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velmora {

enum class HostKind { none, empty, domain, ipv4, ipv6, opaque };

class Url {
 public:
  // Parses `input`, relative to `base` when one is given. The error is the
  // parser's own text, e.g. "relative URL without a base" or "empty host".
  [[nodiscard]] static Result<Url> parse(std::string_view input, const Url* base = nullptr);

  // Resolves a reference against this URL.
  [[nodiscard]] Result<Url> join(std::string_view input) const { return parse(input, this); }

  // The whole serialisation (always ASCII).
  [[nodiscard]] const std::string& href() const { return href_; }
  [[nodiscard]] const std::string& scheme() const { return scheme_; }
  [[nodiscard]] bool is_special() const;
  [[nodiscard]] const std::string& username() const { return username_; }
  [[nodiscard]] const std::string& password() const { return password_; }

  // The serialised host: a lower-case ASCII domain, dotted IPv4, bracketed IPv6,
  // a percent-encoded opaque host, or "" (file URLs). Absent when the URL has none.
  [[nodiscard]] std::optional<std::string_view> host() const;
  [[nodiscard]] HostKind host_kind() const { return host_kind_; }

  // The port when it is not the scheme's default.
  [[nodiscard]] std::optional<std::uint16_t> port() const { return port_; }
  [[nodiscard]] std::optional<std::uint16_t> port_or_default() const;

  // The serialised path ("/a/b", or the opaque path of e.g. "mailto:").
  [[nodiscard]] std::string path() const;
  [[nodiscard]] bool has_opaque_path() const { return opaque_path_; }
  [[nodiscard]] const std::optional<std::string>& query() const { return query_; }
  [[nodiscard]] const std::optional<std::string>& fragment() const { return fragment_; }

  // ASCII serialisation of the origin: "https://host[:port]" for http, https,
  // ws, wss and ftp (and blob: wrapping one of the first two), else "null".
  [[nodiscard]] std::string origin() const;

  friend bool operator==(const Url& a, const Url& b) { return a.href_ == b.href_; }

 private:
  friend class UrlParser;
  void serialize();

  std::string scheme_;
  std::string username_;
  std::string password_;
  std::string host_;
  HostKind host_kind_ = HostKind::none;
  std::optional<std::uint16_t> port_;
  bool opaque_path_ = false;
  std::vector<std::string> path_;  // one item holding the whole path when opaque
  std::optional<std::string> query_;
  std::optional<std::string> fragment_;
  std::string href_;
};

// The default port of a special scheme; none for file and other schemes.
[[nodiscard]] std::optional<std::uint16_t> default_port(std::string_view scheme);

}  // namespace velmora
