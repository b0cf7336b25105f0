// Site icons: one 128 x 128 PNG per origin, found on the site (its page, the
// web manifest the page names, then "/favicon.ico"), fetched within fixed size
// and time limits through the shared HTTP client, and cached in "icones-v2"
// for seven days. Nothing here reports an error: every failure is an absent
// result. Runtime tasks; file work is short and made on the calling task.
#pragma once

#include "favicon/icon_process.h"
#include "favicon/rgba_image.h"
#include "util/async.h"
#include "util/result.h"
#include "util/url.h"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace velmora {

namespace net {
class HttpClient;
}

// What the icon lookups need of the program.
struct SiteIconLinks {
  std::shared_ptr<net::HttpClient> http;
  std::filesystem::path local_dir;  // holds "icones-v2"
  Executor blocking;                // waiting for the decoding child
  IconDecoder decoder;              // the default one unless a test says otherwise
  // The time files are aged against; empty: the file clock's now.
  std::function<std::filesystem::file_time_type()> now;
};

inline constexpr std::uint64_t page_body_cap = 524'288;
inline constexpr std::uint64_t icon_body_cap = 2'097'152;
inline constexpr std::chrono::seconds icon_request_timeout{10};
inline constexpr std::chrono::seconds icon_fresh_for{604'800};

// A Cookie header value meant for one origin ("scheme://host[:port]") only.
struct OriginCookie {
  std::string origin;
  std::string text;
};

// `text` as an absolute http or https address; none for anything else.
[[nodiscard]] std::optional<Url> parse_web_url(std::string_view text);

// "<local_dir>/icones-v2/<first 20 hex digits of SHA-256(origin)>.png". The
// first call of the process removes the old cache folder "icones".
[[nodiscard]] std::filesystem::path icon_cache_path(const SiteIconLinks& links, const Url& address);

// Writes under a fresh temporary name in the same folder (created as needed),
// syncs, and renames over `path`: a reader sees the old file or the new one.
Status write_cache_file(const std::filesystem::path& path, std::span<const std::uint8_t> bytes);

// Whether a file modified at `modified` is still fresh at `now`.
[[nodiscard]] bool icon_is_fresh(std::filesystem::file_time_type modified, std::filesystem::file_time_type now);

// One GET within the limits: 10 s in all, status 2xx, body at most `cap`
// bytes; when `required_host` is given, the final address (after redirects)
// must have that host. The cookie goes only to an address of its origin.
// The final address and the body, or none.
Task<std::optional<std::pair<Url, std::string>>> fetch_capped(const SiteIconLinks& links, Url address,
                                                              std::uint64_t cap,
                                                              std::optional<std::string> required_host,
                                                              std::optional<OriginCookie> cookie);

// The icon found on the site now (the cache is not touched); `cookie` goes to
// requests of the page's own origin only, and only when not empty.
Task<std::optional<std::vector<std::uint8_t>>> fetch_site_icon(SiteIconLinks links, Url page,
                                                               std::optional<std::string> cookie);

// The cached icon while fresh, else a fetch (cached on success), else the
// cached file of any age.
Task<std::optional<std::vector<std::uint8_t>>> site_icon(SiteIconLinks links, std::string address);
Task<std::optional<RgbaImage>> site_icon_rgba(SiteIconLinks links, std::string address);
// "data:image/png;base64,…"
Task<std::optional<std::string>> site_icon_data_url(SiteIconLinks links, std::string address);

// Lower-case hexadecimal SHA-256 of `bytes`.
[[nodiscard]] std::string sha256_hex(std::span<const std::uint8_t> bytes);

}  // namespace velmora
