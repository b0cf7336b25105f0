#include "favicon/site_icon.h"

#include "favicon/candidates.h"
#include "favicon/normalize.h"
#include "net/http_client.h"
#include "util/base64.h"
#include "util/private_files.h"
#include "util/read_file.h"
#include "util/wake_signal.h"

#include <boost/asio/experimental/awaitable_operators.hpp>

#include <fcntl.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <mutex>
#include <system_error>

namespace velmora {

namespace fs = std::filesystem;
using namespace asio::experimental::awaitable_operators;

namespace {

// Invalid UTF-8 sequences become U+FFFD, as a browser decodes a page.
std::string utf8_with_replacement(std::string_view in) {
  std::string out;
  out.reserve(in.size());
  std::size_t i = 0;
  while (i < in.size()) {
    const auto c = static_cast<unsigned char>(in[i]);
    std::size_t len = 0;
    char32_t min = 0;
    if (c < 0x80) {
      out.push_back(char(c));
      ++i;
      continue;
    }
    if ((c & 0xE0) == 0xC0)
      len = 2, min = 0x80;
    else if ((c & 0xF0) == 0xE0)
      len = 3, min = 0x800;
    else if ((c & 0xF8) == 0xF0)
      len = 4, min = 0x10000;
    bool ok = len != 0 && i + len <= in.size();
    char32_t cp = ok ? char32_t(c & (0xFF >> (len + 1))) : 0;
    for (std::size_t k = 1; ok && k < len; ++k) {
      const auto d = static_cast<unsigned char>(in[i + k]);
      if ((d & 0xC0) != 0x80) ok = false;
      cp = (cp << 6) | (d & 0x3F);
    }
    ok = ok && cp >= min && cp <= 0x10FFFF && !(cp >= 0xD800 && cp <= 0xDFFF);
    if (ok) {
      out.append(in.substr(i, len));
      i += len;
    } else {
      out += "\xEF\xBF\xBD";
      ++i;
    }
  }
  return out;
}

fs::file_time_type now_of(const SiteIconLinks& links) {
  return links.now ? links.now() : fs::file_time_type::clock::now();
}

}  // namespace

std::optional<Url> parse_web_url(std::string_view text) {
  auto url = Url::parse(text);
  if (!url || (url->scheme() != "http" && url->scheme() != "https")) return std::nullopt;
  return std::move(*url);
}

std::string sha256_hex(std::span<const std::uint8_t> bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_sha256(), nullptr);
  static constexpr char hex[] = "0123456789abcdef";
  std::string out;
  for (unsigned i = 0; i < length; ++i) {
    out.push_back(hex[digest[i] >> 4]);
    out.push_back(hex[digest[i] & 15]);
  }
  return out;
}

fs::path icon_cache_path(const SiteIconLinks& links, const Url& address) {
  // The old cache is dropped once per process; later callers wait for it.
  static std::once_flag old_cache_removed;
  std::call_once(old_cache_removed, [&] {
    std::error_code ignored;
    fs::remove_all(links.local_dir / "icones", ignored);
  });
  const std::string origin = address.origin();
  const auto digest = sha256_hex(std::span(reinterpret_cast<const std::uint8_t*>(origin.data()), origin.size()));
  return links.local_dir / "icones-v2" / (digest.substr(0, 20) + ".png");
}

Status write_cache_file(const fs::path& path, std::span<const std::uint8_t> bytes) {
  std::error_code ec;
  fs::create_directories(path.parent_path(), ec);
  const auto temp = path.parent_path() / ("." + path.filename().string() + "." + random_name_part() + ".tmp");
  int fd = open_new_private_file(AT_FDCWD, temp.c_str());
  if (fd < 0) return fail(std::error_code(errno, std::system_category()).message());
  auto failed = [&](int err) -> Status {
    ::close(fd);
    ::unlink(temp.c_str());
    return fail(std::error_code(err, std::system_category()).message());
  };
  if (int err = write_all(fd, std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size())))
    return failed(err);
  if (::fsync(fd) != 0) return failed(errno);
  if (::close(fd) != 0) {
    ::unlink(temp.c_str());
    return fail(std::error_code(errno, std::system_category()).message());
  }
  if (::rename(temp.c_str(), path.c_str()) != 0) {
    const int err = errno;
    ::unlink(temp.c_str());
    return fail(std::error_code(err, std::system_category()).message());
  }
  return {};
}

bool icon_is_fresh(fs::file_time_type modified, fs::file_time_type now) {
  return modified > now || now - modified < icon_fresh_for;
}

Task<std::optional<std::pair<Url, std::string>>> fetch_capped(const SiteIconLinks& links, Url address,
                                                              std::uint64_t cap,
                                                              std::optional<std::string> required_host,
                                                              std::optional<OriginCookie> cookie) {
  net::Request request("GET", address.href());
  request.timeout = std::chrono::duration_cast<std::chrono::milliseconds>(icon_request_timeout);
  request.max_body = cap;
  if (cookie && !cookie->text.empty() && address.origin() == cookie->origin)
    request.headers.emplace_back("Cookie", cookie->text);
  auto sent = co_await links.http->send(std::move(request));
  if (!sent) co_return std::nullopt;
  auto stream = std::move(*sent);
  const auto& head = stream.head();
  if (head.status < 200 || head.status > 299) co_return std::nullopt;
  auto final_url = Url::parse(head.final_url);
  if (!final_url) co_return std::nullopt;
  if (required_host && (!final_url->host() || *final_url->host() != *required_host)) co_return std::nullopt;
  if (head.content_length && *head.content_length > cap) co_return std::nullopt;
  auto body = co_await stream.read_all();
  if (!body || body->size() > cap) co_return std::nullopt;
  co_return std::make_pair(std::move(*final_url), std::move(*body));
}

namespace {

// How one search of a site ended: an icon, nothing, stopped because nobody
// wanted it any more, or out of time (which says nothing of the site).
struct Search {
  std::optional<std::vector<std::uint8_t>> icon{};
  bool abandoned = false;
  bool out_of_time = false;

  static Search given_up() {
    Search search;
    search.abandoned = true;
    return search;
  }
  static Search timed_out() {
    Search search;
    search.out_of_time = true;
    return search;
  }
};

// What is left of one lookup's time. Only its own work is spent from it (its
// requests and its decodings), not the waits for a decoding slot, which other
// sites' icons fill.
class Budget {
 public:
  Budget(Clock& clock, Duration time) : clock_(clock), left_(time) {}

  // What `work` gave, or none once the budget ran out (`work` is then cancelled).
  template <class T>
  Task<std::optional<T>> spend(Task<T> work) {
    if (left_ <= Duration::zero()) co_return std::nullopt;
    const SteadyTime start = clock_.now();
    auto out_of_time = clock_.sleep_for(left_);
    auto raced = co_await (std::move(work) || std::move(out_of_time));
    left_ -= clock_.now() - start;
    if (raced.index() != 0) {
      left_ = Duration::zero();
      co_return std::nullopt;
    }
    co_return std::move(std::get<0>(raced));
  }

 private:
  Clock& clock_;
  Duration left_;
};

// The site's candidates tried in order within `icon_lookup_budget`; `wanted`
// is asked before every request after the page's and before each decoding.
Task<Search> search_site(SiteIconLinks links, Url page, std::optional<std::string> cookie, std::function<bool()> wanted,
                         Clock& clock) {
  if (!page.host()) co_return Search{};
  const std::string host(*page.host());
  std::optional<OriginCookie> pair;
  if (cookie) pair = OriginCookie{page.origin(), std::move(*cookie)};
  Budget budget(clock, icon_lookup_budget);
  const Search out_of_time = Search::timed_out();
  const Search abandoned = Search::given_up();

  std::vector<IconCandidate> candidates;
  auto page_fetch = fetch_capped(links, page, page_body_cap, host, pair);
  auto fetched = co_await budget.spend(std::move(page_fetch));
  if (!fetched) co_return out_of_time;
  if (*fetched) {
    const auto& [final_page, body] = **fetched;
    const std::string text = utf8_with_replacement(body);
    candidates = link_icon_candidates(text, final_page);
    if (auto manifest = manifest_link(text, final_page)) {
      if (!wanted()) co_return abandoned;
      auto manifest_fetch = fetch_capped(links, *manifest, page_body_cap, host, pair);
      auto manifest_body = co_await budget.spend(std::move(manifest_fetch));
      if (!manifest_body) co_return out_of_time;
      if (*manifest_body) {
        auto more = manifest_icon_candidates((*manifest_body)->second, (*manifest_body)->first);
        candidates.insert(candidates.end(), std::make_move_iterator(more.begin()), std::make_move_iterator(more.end()));
      }
    }
    // A page may list thousands of icons, each costly to decode.
    candidates = best_candidates(std::move(candidates), icon_candidate_limit);
  }
  // The origin's "/favicon.ico" comes last whatever the scores, and must stay
  // on the page's host; once only, when the page lists it too.
  std::string fallback_href;
  if (auto fallback = page.join("/favicon.ico")) {
    fallback_href = fallback->href();
    if (std::ranges::none_of(candidates, [&](const IconCandidate& c) { return c.url.href() == fallback_href; }))
      candidates.push_back(IconCandidate{-1, std::move(*fallback)});
  }

  DecodeSlots& slots = links.lookups->slots();
  for (const auto& candidate : candidates) {
    if (!wanted()) co_return abandoned;
    std::optional<std::string> required;
    if (!fallback_href.empty() && candidate.url.href() == fallback_href) required = host;
    auto icon_fetch = fetch_capped(links, candidate.url, icon_body_cap, required, pair);
    auto bytes = co_await budget.spend(std::move(icon_fetch));
    if (!bytes) co_return out_of_time;
    if (!*bytes) continue;
    std::vector<std::uint8_t> raw((*bytes)->second.begin(), (*bytes)->second.end());
    bytes.reset();
    auto free = slots.slot();
    auto slot = co_await std::move(free);
    // Nobody to show it to: the slot goes to another site.
    if (!wanted()) co_return abandoned;
    auto decoding = slots.normalize(std::move(slot), std::move(raw));
    auto icon = co_await budget.spend(std::move(decoding));
    if (!icon) co_return out_of_time;
    if (*icon) co_return Search{std::move(*icon)};
  }
  co_return Search{};
}

// The lookup key of an origin and cookie: a digest stands for the cookie, so
// that no cookie stays in memory after its lookup.
std::string lookup_key(const std::string& origin, const std::optional<std::string>& cookie) {
  if (!cookie) return origin;
  return origin + " " + sha256_hex(std::span(reinterpret_cast<const std::uint8_t*>(cookie->data()), cookie->size()));
}

Clock& clock_of(const SiteIconLinks& links) { return links.clock ? *links.clock : system_clock(); }

}  // namespace

// One caller of a lookup. Owned by the caller's task: once that ends, the
// caller no longer counts as waiting.
struct IconLookups::Waiter {
  std::optional<std::weak_ptr<const void>> owner;
  WakeSignal answered;
  [[nodiscard]] bool wants() const { return !owner || !owner->expired(); }
};

struct IconLookups::Lookup {
  // Under the lookups' mutex.
  std::vector<std::weak_ptr<Waiter>> waiters;
  std::optional<std::vector<std::uint8_t>> answer;
};

IconLookups::IconLookups(std::shared_ptr<DecodeSlots> slots, std::size_t at_once)
    : slots_(std::move(slots)), at_once_(at_once == 0 ? 1 : at_once), turns_(at_once_) {}

std::size_t IconLookups::in_flight() const { return at_once_ - turns_.available(); }

std::size_t IconLookups::running() const {
  std::lock_guard lock(mutex_);
  return running_.size();
}

std::size_t IconLookups::waiting() const {
  std::lock_guard lock(mutex_);
  std::size_t count = 0;
  for (const auto& [key, lookup] : running_)
    count += std::ranges::count_if(lookup->waiters, [](const auto& w) { return !w.expired(); });
  return count;
}

Task<std::optional<std::vector<std::uint8_t>>> IconLookups::fetch(SiteIconLinks links, Url page,
                                                                  std::optional<std::string> cookie) {
  if (!page.host()) co_return std::nullopt;
  // An empty cookie adds no header: the same requests as none.
  if (cookie && cookie->empty()) cookie.reset();
  // The lookup's task keeps these lookups, and so the decoding slots, alive.
  links.lookups = shared_from_this();
  auto waiter = std::make_shared<Waiter>();
  waiter->owner = std::exchange(links.owner, std::nullopt);
  if (!waiter->wants()) co_return std::nullopt;

  const std::string key = lookup_key(page.origin(), cookie);
  const SteadyTime now = clock_of(links).now();
  std::shared_ptr<Lookup> lookup;
  bool first = false;
  {
    std::lock_guard lock(mutex_);
    std::erase_if(failed_, [&](const auto& entry) { return now - entry.second >= icon_retry_after; });
    if (failed_.contains(key)) co_return std::nullopt;
    auto& slot = running_[key];
    if (!slot) {
      slot = std::make_shared<Lookup>();
      first = true;
    }
    lookup = slot;
    lookup->waiters.push_back(waiter);
  }
  if (first) {
    // A task of its own: the callers may come and go while it runs.
    const auto executor = co_await asio::this_coro::executor;
    auto task = run(std::move(links), key, std::move(page), std::move(cookie), lookup);
    spawn_detached(executor, "icône de site", std::move(task));
  }
  co_await waiter->answered.wait();
  std::lock_guard lock(mutex_);
  co_return lookup->answer;
}

Task<void> IconLookups::run(SiteIconLinks links, std::string key, Url page, std::optional<std::string> cookie,
                            std::shared_ptr<Lookup> lookup) {
  Clock& clock = clock_of(links);
  Search found;
  try {
    // Waiting for a turn fetches nothing and holds no connection.
    auto turn = turns_.acquire();
    auto held = co_await std::move(turn);
    auto wanted = [this, key, lookup] { return still_wanted(key, lookup); };
    if (wanted()) {
      auto search = search_site(links, std::move(page), std::move(cookie), std::move(wanted), clock);
      found = co_await std::move(search);
    } else {
      found.abandoned = true;
    }
  } catch (const std::exception&) {
    // Whatever ended the search, its callers get their answer: nothing, which
    // says nothing of the site.
    found = Search::given_up();
  }
  finish(key, lookup, std::move(found.icon), !found.abandoned && !found.out_of_time, clock.now());
}

bool IconLookups::still_wanted(const std::string& key, const std::shared_ptr<Lookup>& lookup) {
  std::lock_guard lock(mutex_);
  for (const auto& w : lookup->waiters)
    if (auto waiter = w.lock(); waiter && waiter->wants()) return true;
  // Given up under the lock: a caller arriving from now on starts a lookup of its own.
  if (auto it = running_.find(key); it != running_.end() && it->second == lookup) running_.erase(it);
  return false;
}

void IconLookups::finish(const std::string& key, const std::shared_ptr<Lookup>& lookup,
                         std::optional<std::vector<std::uint8_t>> icon, bool counts, SteadyTime now) {
  std::lock_guard lock(mutex_);
  if (auto it = running_.find(key); it != running_.end() && it->second == lookup) running_.erase(it);
  if (icon)
    failed_.erase(key);
  else if (counts)
    failed_[key] = now;
  lookup->answer = std::move(icon);
  for (const auto& w : lookup->waiters)
    if (auto waiter = w.lock()) waiter->answered.raise();
}

Task<std::optional<std::vector<std::uint8_t>>> fetch_site_icon(SiteIconLinks links, Url page,
                                                               std::optional<std::string> cookie) {
  if (!links.lookups) links.lookups = std::make_shared<IconLookups>();
  auto lookups = links.lookups;
  auto fetch = lookups->fetch(std::move(links), std::move(page), std::move(cookie));
  co_return co_await std::move(fetch);
}

Task<std::optional<std::vector<std::uint8_t>>> site_icon(SiteIconLinks links, std::string address) {
  auto url = parse_web_url(address);
  if (!url) co_return std::nullopt;
  const auto path = icon_cache_path(links, *url);
  std::error_code ec;
  const auto modified = fs::last_write_time(path, ec);
  if (!ec && icon_is_fresh(modified, now_of(links)))
    if (auto cached = read_file_bytes(path)) co_return cached;
  // Tasks taking SiteIconLinks by value are named first: g++ 12 may destroy an
  // aggregate temporary of a co_await expression twice.
  auto fetch = fetch_site_icon(links, *url, std::nullopt);
  auto fetched = co_await std::move(fetch);
  if (fetched) {
    (void)write_cache_file(path, *fetched);
    co_return fetched;
  }
  co_return read_file_bytes(path);
}

Task<std::optional<RgbaImage>> site_icon_rgba(SiteIconLinks links, std::string address) {
  auto lookup = site_icon(links, std::move(address));
  auto icon = co_await std::move(lookup);
  if (!icon) co_return std::nullopt;
  co_return decode_rgba(*icon);
}

Task<std::optional<std::string>> site_icon_data_url(SiteIconLinks links, std::string address) {
  auto lookup = site_icon(std::move(links), std::move(address));
  auto icon = co_await std::move(lookup);
  if (!icon) co_return std::nullopt;
  co_return "data:image/png;base64," +
      base64_encode(std::string_view(reinterpret_cast<const char*>(icon->data()), icon->size()));
}

}  // namespace velmora
