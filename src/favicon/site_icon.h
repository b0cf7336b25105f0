// Site icons: one 128 x 128 PNG per origin, found on the site (its page, the
// web manifest the page names, then "/favicon.ico"), fetched within fixed size
// and time limits through the shared HTTP client, and cached in "icones-v2"
// for seven days. Nothing here reports an error: every failure is an absent
// result. What icons may cost is bounded (IconLookups): a few lookups at a
// time, the best candidates only, a time budget per lookup, one lookup per
// origin and cookie at a time, a pause after a failure, and decoding on slots
// of its own.
// Runtime tasks; file work is short and made on the calling task.
#pragma once

#include "favicon/decode_slots.h"
#include "favicon/rgba_image.h"
#include "util/async.h"
#include "util/async_semaphore.h"
#include "util/clock.h"
#include "util/result.h"
#include "util/url.h"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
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

class IconLookups;

// What the icon lookups need of the program.
struct SiteIconLinks {
  std::shared_ptr<net::HttpClient> http;
  std::filesystem::path local_dir;  // holds "icones-v2"
  // The lookups of the whole program, shared by every caller so that their
  // bounds hold across callers; none: a lookup on bounds of its own.
  std::shared_ptr<IconLookups> lookups;
  // Lookups' budgets and pauses; none: the system clock.
  Clock* clock = nullptr;
  // What the lookup is for (an application window): once it is gone, the
  // lookup stops before its next candidate unless another caller still waits.
  std::optional<std::weak_ptr<const void>> owner;
  // The time files are aged against; empty: the file clock's now.
  std::function<std::filesystem::file_time_type()> now;
};

inline constexpr std::uint64_t page_body_cap = 524'288;
inline constexpr std::uint64_t icon_body_cap = 2'097'152;
inline constexpr std::chrono::seconds icon_request_timeout{10};
inline constexpr std::chrono::seconds icon_fresh_for{604'800};
// The best candidates of a page and its manifest that are tried; the
// origin's "/favicon.ico" comes after them.
inline constexpr std::size_t icon_candidate_limit = 8;
// One lookup's own time, its requests and decodings, not its waits for a
// decoding slot.
inline constexpr std::chrono::seconds icon_lookup_budget{30};
// How long an origin whose lookup found nothing is not asked again (with the
// same cookie). A lookup that ran out of time found nothing about the site.
inline constexpr std::chrono::minutes icon_retry_after{5};
// Lookups fetching or decoding at once, the program's whole share: each holds
// a connection and up to a page, a manifest and an icon (about 3 MiB); the
// others wait their turn holding nothing. Two decode while two fetch their
// next candidate.
inline constexpr std::size_t icon_lookups_at_once = 4;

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
// requests of the page's own origin only, and only when not empty. Runs as a
// lookup of `links.lookups`: it may join one in progress for the same origin
// and cookie, or find nothing at once after a recent failure.
Task<std::optional<std::vector<std::uint8_t>>> fetch_site_icon(SiteIconLinks links, Url page,
                                                               std::optional<std::string> cookie);

// The program's icon lookups and what bounds them. A lookup is one search of
// a site, run as a task of its own, whose answer every caller asking for the
// same origin with the same cookie meanwhile receives. At most
// `icon_lookups_at_once` search at a time, the others wait their turn in
// their order of arrival. A lookup tries the `icon_candidate_limit` best
// candidates (each address once) and "/favicon.ico", within
// `icon_lookup_budget`, decoding on the slots; it stops before its next
// request or decoding once no caller waits for it any more (each was
// cancelled, or the window it was for has closed). A lookup that found
// nothing keeps its origin and cookie from being looked up again for
// `icon_retry_after`; one that ran out of time does not.
//
// Lookups are keyed by origin and cookie, never by origin alone: a refresh
// fetches with the window's cookie, and a caller without one (the page's
// tiles, an installation) must not receive what that cookie showed, nor a
// caller with one what another cookie showed. An empty cookie sends no header,
// so it is the same lookup as none. The key holds a digest of the cookie, not
// the cookie. Callers of one origin with different pages share the first
// caller's page: the icon, like its cache file, belongs to the origin.
class IconLookups : public std::enable_shared_from_this<IconLookups> {
 public:
  explicit IconLookups(std::shared_ptr<DecodeSlots> slots = std::make_shared<DecodeSlots>(),
                       std::size_t at_once = icon_lookups_at_once);
  IconLookups(const IconLookups&) = delete;
  IconLookups& operator=(const IconLookups&) = delete;

  [[nodiscard]] DecodeSlots& slots() { return *slots_; }
  // Lookups in progress (searching or waiting their turn), and the callers
  // that wait for them.
  [[nodiscard]] std::size_t running() const;
  [[nodiscard]] std::size_t waiting() const;
  // Lookups searching now: at most `at_once`.
  [[nodiscard]] std::size_t in_flight() const;

  // fetch_site_icon's body; the lookups must be owned by a shared_ptr.
  Task<std::optional<std::vector<std::uint8_t>>> fetch(SiteIconLinks links, Url page,
                                                       std::optional<std::string> cookie);

 private:
  struct Waiter;
  struct Lookup;
  Task<void> run(SiteIconLinks links, std::string key, Url page, std::optional<std::string> cookie,
                 std::shared_ptr<Lookup> lookup);
  bool still_wanted(const std::string& key, const std::shared_ptr<Lookup>& lookup);
  // Answers the lookup's callers; `counts` unless it was given up, so that
  // nothing found is remembered as a failure.
  void finish(const std::string& key, const std::shared_ptr<Lookup>& lookup,
              std::optional<std::vector<std::uint8_t>> icon, bool counts, SteadyTime now);

  std::shared_ptr<DecodeSlots> slots_;
  std::size_t at_once_;
  AsyncSemaphore turns_;
  mutable std::mutex mutex_;
  std::map<std::string, std::shared_ptr<Lookup>> running_;
  std::map<std::string, SteadyTime> failed_;  // when each key's last lookup found nothing
};

// The cached icon while fresh, else a fetch (cached on success), else the
// cached file of any age.
Task<std::optional<std::vector<std::uint8_t>>> site_icon(SiteIconLinks links, std::string address);
Task<std::optional<RgbaImage>> site_icon_rgba(SiteIconLinks links, std::string address);
// "data:image/png;base64,…"
Task<std::optional<std::string>> site_icon_data_url(SiteIconLinks links, std::string address);

// Lower-case hexadecimal SHA-256 of `bytes`.
[[nodiscard]] std::string sha256_hex(std::span<const std::uint8_t> bytes);

}  // namespace velmora
