#include "download/download.h"

#include "download/part_file.h"
#include "net/http_client.h"
#include "util/text.h"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <fmt/format.h>

#include <atomic>
#include <charconv>
#include <limits>
#include <system_error>
#include <variant>

namespace velmora::download {

namespace fs = std::filesystem;
using namespace asio::experimental::awaitable_operators;

namespace {

// Received bytes are written out in batches of this size (or sooner when a
// progress write is due), so the file work costs one hop to the blocking pool
// per batch rather than one per chunk, and memory stays flat.
constexpr std::size_t batch_bytes = 1u << 20;

std::string http_text(const std::string& label, unsigned status) {
  return fmt::format("téléchargement de {} : HTTP {}", label, status);
}
std::string cut_text(const std::string& label) { return fmt::format("téléchargement de {} interrompu", label); }
std::string too_big_text(const std::string& label, std::uint64_t max_bytes) {
  return fmt::format("téléchargement de {} refusé : plus de {}", label, size_text(max_bytes));
}

std::optional<std::uint64_t> parse_u64(std::string_view text) {
  std::uint64_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size() || text.empty()) return std::nullopt;
  return value;
}

// The part of a Content-Range value after "bytes ", trimmed.
std::optional<std::string_view> range_spec(const std::optional<std::string>& header) {
  if (!header) return std::nullopt;
  std::string_view value = trim_unicode(*header);
  if (value.size() < 6 || ascii_lower(value.substr(0, 6)) != "bytes ") return std::nullopt;
  return trim_unicode(value.substr(6));
}

// "bytes A-B/N" (N may be "*"): A.
std::optional<std::uint64_t> content_range_start(const std::optional<std::string>& header) {
  auto spec = range_spec(header);
  if (!spec) return std::nullopt;
  auto dash = spec->find('-');
  if (dash == std::string_view::npos) return std::nullopt;
  return parse_u64(spec->substr(0, dash));
}

// "bytes */N": N.
std::optional<std::uint64_t> unsatisfied_length(const std::optional<std::string>& header) {
  auto spec = range_spec(header);
  if (!spec || !spec->starts_with("*/")) return std::nullopt;
  return parse_u64(spec->substr(2));
}

Clock& clock_of(const DownloadLinks& links) { return links.clock ? *links.clock : system_clock(); }

void show(const DownloadLinks& links, std::optional<Progress> progress) {
  if (links.show) links.show(std::move(progress));
}

fs::path folder_of(const fs::path& file) { return file.has_parent_path() ? file.parent_path() : fs::path("."); }

// Blocking: whether the folder's volume can take `bytes` more and keep the reserve.
Status room_for(const FreeSpaceQuery& query, const fs::path& folder, std::uint64_t bytes, const std::string& label) {
  const auto available = query ? query(folder) : volume_free_bytes(folder);
  constexpr auto most = std::numeric_limits<std::uint64_t>::max();
  const std::uint64_t needed = bytes > most - free_space_reserve ? most : bytes + free_space_reserve;
  if (!available || *available < needed) return fail(no_room_text(label, available, needed, free_space_reserve));
  return {};
}

// Deletes the partial file after a local failure, so that it does not keep
// the disk full; the failure's own text is kept.
Task<Status> drop_part(const DownloadLinks& links, const fs::path& part, Status failure) {
  auto remove = [part]() {
    std::error_code ignored;
    fs::remove(part, ignored);
  };
  co_await run_blocking(links.blocking, std::move(remove));
  co_return failure;
}

// The body's pace, shared with the stall watch: the instant at which the last
// `pace_floor` bytes were complete (or of the start), and the bytes received
// since. Only the transfer writes it.
struct Activity {
  std::atomic<Duration::rep> last{0};
  std::atomic<std::uint64_t> since{0};
  void start(SteadyTime at) {
    last.store(at.time_since_epoch().count());
    since.store(0);
  }
  void received(std::uint64_t bytes, SteadyTime at) {
    const std::uint64_t total = since.load() + bytes;
    if (total < pace_floor) {
      since.store(total);
      return;
    }
    start(at);
  }
  SteadyTime at() const { return SteadyTime(Duration(last.load())); }
};

// Ends once `stall_limit` has passed since the pace was last kept.
Task<void> stall_watch(Clock& clock, const Activity& activity) {
  Duration wait = stall_limit;
  for (;;) {
    co_await clock.sleep_for(wait);
    const auto since = clock.now() - activity.at();
    if (since >= stall_limit) co_return;
    wait = stall_limit - since;
  }
}

// Sends the GET. The client follows redirects, refuses any that leaves https,
// and sends Authorization to the first origin only.
Task<Result<net::ResponseStream>> open_stream(const DownloadLinks& links,
                                              const std::optional<std::string>& authorization, const std::string& url,
                                              std::uint64_t offset) {
  net::Request request("GET", url);
  request.https_only = true;
  if (authorization) request.headers.emplace_back("Authorization", *authorization);
  if (offset > 0) request.headers.emplace_back("Range", fmt::format("bytes={}-", offset));
  co_return co_await links.http->send(std::move(request));
}

// Whether the first attempt asks for a fresh start (the partial file does not
// match the server's copy) or ends the download with this status.
struct StartOver {};
using Outcome = std::variant<Status, StartOver>;

struct Attempt {
  const DownloadLinks& links;
  const std::optional<std::string>& authorization;
  const std::string& url;
  const fs::path& destination;
  const fs::path& part;
  const std::string& label;
  std::optional<std::uint64_t> max_bytes;
  std::uint64_t offset;
  bool may_start_over;
  Activity& activity;
};

Task<Status> place(const DownloadLinks& links, const fs::path& part, const fs::path& destination) {
  auto move = [part, destination]() -> Status {
    std::error_code ec;
    fs::rename(part, destination, ec);
    if (ec) return fail(file_error(ec, destination));
    return {};
  };
  co_return co_await run_blocking(links.blocking, std::move(move));
}

Task<Outcome> transfer(Attempt a) {
  Clock& clock = clock_of(a.links);
  auto opened = co_await open_stream(a.links, a.authorization, a.url, a.offset);
  if (!opened) co_return Outcome(fail(opened.error()));
  net::ResponseStream stream = std::move(*opened);
  const auto& head = stream.head();
  std::uint64_t offset = a.offset;

  switch (head.status) {
    case 416:
      // Complete already, when the server's length is the partial file's.
      if (offset > 0 && unsatisfied_length(head.header("content-range")) == offset)
        co_return Outcome(co_await place(a.links, a.part, a.destination));
      if (a.may_start_over) co_return Outcome(StartOver{});
      co_return Outcome(fail(http_text(a.label, head.status)));
    case 200: offset = 0; break;
    case 206:
      // Appending a range that starts elsewhere would corrupt the file.
      if (content_range_start(head.header("content-range")) != offset) {
        if (a.may_start_over) co_return Outcome(StartOver{});
        co_return Outcome(fail(http_text(a.label, head.status)));
      }
      break;
    default: co_return Outcome(fail(http_text(a.label, head.status)));
  }

  const std::uint64_t total = head.content_length ? *head.content_length + offset : 0;
  // Too large as announced: the partial file can never become the file.
  if (a.max_bytes && total > *a.max_bytes) {
    Status refused = fail(too_big_text(a.label, *a.max_bytes));
    co_return Outcome(co_await drop_part(a.links, a.part, std::move(refused)));
  }
  // Room for the rest before anything is written; a 200 frees the partial file's bytes first.
  const std::uint64_t freed = head.status == 200 ? a.offset : 0;
  const std::uint64_t rest = total > offset + freed ? total - offset - freed : 0;
  auto room = [query = a.links.free_space, folder = folder_of(a.part), rest, label = a.label]() {
    return room_for(query, folder, rest, label);
  };
  if (auto ok = co_await run_blocking(a.links.blocking, std::move(room)); !ok) co_return Outcome(ok);

  PartFile file;
  PartFile* out = &file;
  auto open = [out, part = a.part, append = head.status == 206]() { return out->open(part, append); };
  if (auto ok = co_await run_blocking(a.links.blocking, std::move(open)); !ok) co_return Outcome(fail(ok.error()));

  std::uint64_t written = offset;
  std::string batch;
  batch.reserve(batch_bytes);
  std::string chunk;
  // Each batch is written only when the volume keeps its reserve after it.
  auto flush = [&]() -> Task<Status> {
    if (batch.empty()) co_return Status{};
    std::string data = std::move(batch);
    auto write = [out, &data, query = a.links.free_space, folder = folder_of(a.part), label = a.label]() -> Status {
      if (auto ok = room_for(query, folder, data.size(), label); !ok) return ok;
      return out->write(data);
    };
    auto ok = co_await run_blocking(a.links.blocking, std::move(write));
    if (ok) written += data.size();
    batch = std::move(data);
    batch.clear();
    co_return ok;
  };
  // A local failure: the partial file goes with it.
  auto give_up = [&](Status failure) -> Task<Outcome> {
    file.close();
    co_return Outcome(co_await drop_part(a.links, a.part, std::move(failure)));
  };

  SteadyTime last_progress = clock.now();
  for (;;) {
    auto more = co_await stream.next_chunk_into(chunk);
    if (!more) {
      // Keep what arrived, so that the next call resumes after it.
      const auto received = written + batch.size();
      if (auto ok = co_await flush(); !ok) co_return co_await give_up(ok);
      file.close();
      if (total > 0 && received < total) co_return Outcome(fail(cut_text(a.label)));
      co_return Outcome(fail(more.error()));
    }
    if (!*more) break;
    const SteadyTime now = clock.now();
    a.activity.received(chunk.size(), now);
    // A body without a length (or longer than it said) is cut at the cap.
    if (a.max_bytes && written + batch.size() + chunk.size() > *a.max_bytes) {
      Status refused = fail(too_big_text(a.label, *a.max_bytes));
      co_return co_await give_up(std::move(refused));
    }
    batch += chunk;
    const bool due = progress_due(last_progress, now);
    if (batch.size() >= batch_bytes || due) {
      if (auto ok = co_await flush(); !ok) co_return co_await give_up(ok);
    }
    if (due) {
      last_progress = now;
      show(a.links, Progress{a.label, written, total});
    }
  }
  if (auto ok = co_await flush(); !ok) co_return co_await give_up(ok);
  auto finish = [out]() { return out->finish(); };
  if (auto ok = co_await run_blocking(a.links.blocking, std::move(finish)); !ok) co_return co_await give_up(ok);
  if (total > 0 && written < total) co_return Outcome(fail(cut_text(a.label)));

  if (auto ok = co_await place(a.links, a.part, a.destination); !ok) co_return Outcome(ok);
  show(a.links, std::nullopt);
  co_return Outcome(Status{});
}

}  // namespace

std::string stall_text(std::string_view label, std::uint64_t received) {
  if (received == 0)
    return fmt::format("téléchargement de {} bloqué : rien reçu depuis {} s", label, stall_limit.count());
  return fmt::format("téléchargement de {} trop lent : moins de {} Kio reçus en {} s", label, pace_floor >> 10,
                     stall_limit.count());
}

bool progress_due(SteadyTime last, SteadyTime now) {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now - last);
  return ms >= progress_interval;
}

fs::path part_path(const fs::path& destination) {
  return destination.parent_path() / (destination.filename().string() + ".part");
}

Task<Status> download_file(const DownloadLinks& links, std::optional<std::string> authorization, std::string url,
                           fs::path destination, std::string label, std::optional<std::uint64_t> max_bytes) {
  if (!links.http) co_return fail("client HTTP indisponible");
  Clock& clock = clock_of(links);
  const fs::path part = part_path(destination);

  auto prepare = [destination, part]() -> Result<std::uint64_t> {
    std::error_code ec;
    if (destination.has_parent_path()) {
      fs::create_directories(destination.parent_path(), ec);
      if (ec) return fail(file_error(ec, destination.parent_path()));
    }
    const auto size = fs::file_size(part, ec);
    return ec ? 0 : size;
  };
  auto prepared = co_await run_blocking(links.blocking, std::move(prepare));
  if (!prepared) co_return fail(prepared.error());
  std::uint64_t offset = *prepared;

  for (bool may_start_over = true;; may_start_over = false) {
    Activity activity;
    activity.start(clock.now());
    Attempt attempt{links, authorization, url, destination, part, label, max_bytes, offset, may_start_over, activity};
    auto body = transfer(attempt);
    auto watch = stall_watch(clock, activity);
    auto raced = co_await (std::move(body) || std::move(watch));
    // The operators flatten the body's variant: Status, StartOver, then the watch.
    if (raced.index() == 2) co_return fail(stall_text(label, activity.since.load()));
    if (auto* status = std::get_if<Status>(&raced)) co_return *status;

    // The server's copy is not the one the partial file began: start over.
    auto discard = [part]() -> Status {
      std::error_code ec;
      fs::remove(part, ec);
      if (ec) return fail(file_error(ec, part));
      return {};
    };
    if (auto ok = co_await run_blocking(links.blocking, std::move(discard)); !ok) co_return ok;
    offset = 0;
  }
}

}  // namespace velmora::download
