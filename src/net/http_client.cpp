#include "net/http_client.h"

#include "util/wake_signal.h"
#include "velmora/config.h"

#include <boost/asio/generic/stream_protocol.hpp>
#include <boost/asio/steady_timer.hpp>

#include <curl/curl.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <cstring>
#include <deque>
#include <mutex>
#include <tuple>
#include <unordered_map>

namespace velmora::net {

namespace {

// Bytes waiting for the caller before the transfer pauses, and the level at
// which it resumes. Large enough that a steady reader never stalls curl.
constexpr std::size_t pause_above = 2u << 20;
constexpr std::size_t resume_below = 1u << 20;
constexpr long receive_buffer_bytes = 256 * 1024;
// curl hands the body over in pieces of at most 16 KiB; they are gathered on
// the strand and handed to the caller once per socket read (or at this size),
// so the caller's lock and wake-up cost once per read, not once per piece.
constexpr std::size_t hand_over_at = receive_buffer_bytes;
constexpr std::size_t max_spare = 4;
constexpr int max_redirects = 10;
// A redirect's own body is read and dropped so that its connection can be
// reused; beyond this the connection is given up instead.
constexpr std::uint64_t redirect_body_limit = 64 * 1024;
constexpr long keepalive_idle_s = 60;
constexpr long keepalive_interval_s = 15;

constexpr const char* shut_down_text = "client HTTP arrêté";
constexpr const char* out_of_memory_text = "mémoire insuffisante";

void global_init() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

std::string_view trim_ows(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n'))
    s.remove_suffix(1);
  return s;
}

std::optional<std::uint64_t> parse_u64(std::string_view s) {
  s = trim_ows(s);
  std::uint64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc{} || end != s.data() + s.size() || s.empty()) return std::nullopt;
  return v;
}

bool is_redirect_status(unsigned status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// A request with a body is answered only by the address it was sent to: a
// redirect is a failure, never followed (as a GET it would report the GET's
// answer as the upload's; sent again, the body could go to another origin).
std::string upload_redirected(unsigned status) {
  return "requête avec un corps redirigée (HTTP " + std::to_string(status) + ") : redirection non suivie";
}

std::string cap_text(std::uint64_t cap) {
  return "réponse plus longue que la limite de " + std::to_string(cap) + " octets";
}

// A parsed absolute URL, through libcurl's own parser so that both agree.
class CurlUrl {
 public:
  CurlUrl() : h_(curl_url()) {}
  ~CurlUrl() { curl_url_cleanup(h_); }
  CurlUrl(const CurlUrl&) = delete;
  CurlUrl& operator=(const CurlUrl&) = delete;

  Status set(const std::string& text) {
    CURLUcode rc = curl_url_set(h_, CURLUPART_URL, text.c_str(), 0);
    if (rc == CURLUE_MALFORMED_INPUT || rc == CURLUE_BAD_SLASHES)
      rc = curl_url_set(h_, CURLUPART_URL, text.c_str(), CURLU_URLENCODE);
    if (rc != CURLUE_OK) return fail(curl_url_strerror(rc));  // curl's words: the caller says which URL
    return {};
  }
  std::string part(CURLUPart which, unsigned flags = 0) const {
    char* out = nullptr;
    if (curl_url_get(h_, which, &out, flags) != CURLUE_OK || !out) return {};
    std::string s(out);
    curl_free(out);
    return s;
  }
  std::string text() const { return part(CURLUPART_URL); }
  std::tuple<std::string, std::string, std::string> origin() const {
    std::string host = part(CURLUPART_HOST);
    std::transform(host.begin(), host.end(), host.begin(),
                   [](unsigned char c) { return static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c); });
    return {part(CURLUPART_SCHEME), host, part(CURLUPART_PORT, CURLU_DEFAULT_PORT)};
  }

 private:
  CURLU* h_;
};

Result<std::string> checked_web_url(const std::string& text) {
  for (unsigned char c : text)
    if (c <= 0x20 || c == 0x7f) return fail("adresse invalide : espace ou caractère de contrôle");
  CurlUrl url;
  if (auto ok = url.set(text); !ok) return fail("adresse invalide : " + ok.error());
  auto scheme = url.part(CURLUPART_SCHEME);
  if (scheme != "http" && scheme != "https") return fail("adresse refusée (http ou https uniquement) : " + scheme);
  return url.text();
}

}  // namespace

// One HTTP exchange: one easy handle, one response (a redirect is a new Transfer).
struct Transfer : std::enable_shared_from_this<Transfer> {
  explicit Transfer(const asio::strand<Executor>& strand) : deadline_timer(strand) {}
  ~Transfer() {
    if (easy) curl_easy_cleanup(easy);
    if (header_list) curl_slist_free_all(header_list);
    if (resolve_list) curl_slist_free_all(resolve_list);
  }
  Transfer(const Transfer&) = delete;
  Transfer& operator=(const Transfer&) = delete;

  void notify() { wake.raise(); }

  // Under `mutex`: the upload buffer is empty and the body has more to give.
  bool needs_piece() const {
    return source && !up_reading && up_offset >= up_chunk.size() && up_taken < source->length;
  }

  // Fixed before the transfer starts.
  CURL* easy = nullptr;
  curl_slist* header_list = nullptr;
  curl_slist* resolve_list = nullptr;
  std::string url;
  std::string body;
  std::optional<BodySource> source;
  std::optional<std::uint64_t> max_body;
  std::optional<std::chrono::steady_clock::time_point> deadline;
  long timeout_ms = 0;
  bool follow = false;
  bool sends_body = false;
  bool head_only = false;
  char errbuf[CURL_ERROR_SIZE] = {};
  // Its calls run on the strand, but for wait_for_room(), which next_chunk() awaits.
  std::shared_ptr<ChunkWriter> writer;

  // Strand only.
  HttpClient::Engine* engine = nullptr;
  bool in_multi = false;
  unsigned parsing_status = 0;
  Headers parsing_headers;
  bool answer_started = false;  // a line of the answer arrived
  bool sent_again = false;      // already sent once more on a new connection
  bool head_seen = false;
  bool dropping_body = false;
  std::uint64_t received = 0;
  std::optional<std::string> own_error;
  asio::steady_timer deadline_timer;
  std::string filling;           // body gathered since the last hand-over
  std::size_t filling_body = 0;  // the body's bytes in it
  bool in_filled_list = false;  // listed in Engine::filled
  // `queued` as last seen; the caller only ever lowers it, so below the
  // pause level here means below it there too.
  std::size_t queued_seen = 0;
  bool pausing = false;  // the write callback paused the transfer; curl_easy_pause not called since

  // Shared with the awaiting side.
  std::atomic<bool> aborted{false};
  std::mutex mutex;
  std::optional<ResponseHead> head;
  bool redirect = false;
  std::deque<std::string> chunks;
  // Buffers handed back by next_chunk_into(): freeing each chunk on the
  // caller's thread and allocating the next on the strand's makes malloc trim
  // and fault in pages again and again, which costs more than the transfer.
  std::vector<std::string> spare;
  std::size_t queued = 0;
  bool recv_paused = false;
  bool writer_full = false;     // paused because the writer was full; next_chunk() awaits its room
  bool caller_waiting = false;  // next_chunk() is parked on `wake`
  bool finished = false;
  std::optional<std::string> error;
  std::string up_chunk;
  std::size_t up_offset = 0;
  std::uint64_t up_taken = 0;
  bool up_paused = false;
  bool up_reading = false;
  WakeSignal wake;
};

struct HttpClient::Engine {
  // One of curl's sockets. Readiness to read is awaited with a one-byte
  // MSG_PEEK receive: asio tries it at once and, finding nothing, waits on the
  // edge-triggered registration it already has, where a plain wait would
  // re-arm the registration (epoll_ctl) on every read.
  struct Watch {
    explicit Watch(const asio::strand<Executor>& s) : sock(s) {}
    asio::generic::stream_protocol::socket sock;
    int what = 0;
    bool reading = false;
    bool writing = false;
    bool gone = false;
    char peeked = 0;
  };

  explicit Engine(Executor ex) : executor(ex), strand(asio::make_strand(ex)), timer(strand) {}

  Executor executor;
  asio::strand<Executor> strand;
  // curl's one timer. `due` is what curl asked for last; the asio timer is
  // moved only when that is earlier than where it stands, and a timer firing
  // before `due` waits again, so a deadline that curl pushes back with each
  // read costs nothing. "At once" is a post, not a timer.
  asio::steady_timer timer;
  std::optional<std::chrono::steady_clock::time_point> due;
  std::optional<std::chrono::steady_clock::time_point> timer_at;
  bool run_now_posted = false;
  CURLM* multi = nullptr;
  std::weak_ptr<HttpClient> owner;
  std::unordered_map<curl_socket_t, std::shared_ptr<Watch>> sockets;
  std::unordered_map<CURL*, std::shared_ptr<Transfer>> transfers;
  std::vector<std::shared_ptr<Transfer>> filled;  // transfers with body to hand over
  std::atomic<std::size_t> active{0};

  static int on_socket(CURL* easy, curl_socket_t s, int what, void* userp, void*) {
    auto* e = static_cast<Engine*>(userp);
    if (what == CURL_POLL_REMOVE) {
      auto it = e->sockets.find(s);
      if (it == e->sockets.end()) return 0;
      // A transfer paused by its reader keeps its socket registered: it is
      // watched again on resume, and its close goes through on_close.
      auto t = e->transfers.find(easy);
      if (t != e->transfers.end() && t->second->pausing) {
        it->second->what = 0;
        return 0;
      }
      e->forget(it);
      return 0;
    }
    auto& watch = e->sockets[s];
    if (!watch) {
      watch = std::make_shared<Watch>(e->strand);
      int domain = AF_INET;
      socklen_t len = sizeof domain;
      ::getsockopt(s, SOL_SOCKET, SO_DOMAIN, &domain, &len);
      boost::system::error_code ec;
      watch->sock.assign(asio::generic::stream_protocol(domain, 0), s, ec);
      if (ec) {
        e->sockets.erase(s);
        return -1;
      }
    }
    watch->what = what;
    e->arm(s, watch);
    return 0;
  }

  // Deregistered before the descriptor is closed, which asio must not do.
  void forget(std::unordered_map<curl_socket_t, std::shared_ptr<Watch>>::iterator it) {
    it->second->gone = true;
    boost::system::error_code ignored;
    it->second->sock.release(ignored);
    sockets.erase(it);
  }

  static int on_close(void* userp, curl_socket_t s) {
    auto* e = static_cast<Engine*>(userp);
    if (auto it = e->sockets.find(s); it != e->sockets.end()) e->forget(it);
    return ::close(s);
  }

  static int on_timer(CURLM*, long ms, void* userp) {
    auto* e = static_cast<Engine*>(userp);
    if (ms < 0) {
      e->due.reset();  // a timer still set finds nothing due
      return 0;
    }
    const auto at = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    e->due = at;
    if (ms == 0) {
      if (!std::exchange(e->run_now_posted, true))
        asio::post(e->strand, [weak = e->owner] {
          if (auto self = weak.lock()) {
            self->engine_->run_now_posted = false;
            self->engine_->on_due();
          }
        });
      return 0;
    }
    if (!e->timer_at || at < *e->timer_at) e->set_timer(at);
    return 0;
  }

  void set_timer(std::chrono::steady_clock::time_point at) {
    timer_at = at;
    timer.expires_at(at);  // a wait still pending ends with operation_aborted
    timer.async_wait([weak = owner](boost::system::error_code ec) {
      if (ec == asio::error::operation_aborted) return;
      if (auto self = weak.lock()) {
        self->engine_->timer_at.reset();
        self->engine_->on_due();
      }
    });
  }

  void on_due() {
    if (!due) return;
    if (*due > std::chrono::steady_clock::now()) {
      if (!timer_at || *due < *timer_at) set_timer(*due);
      return;
    }
    due.reset();
    action(CURL_SOCKET_TIMEOUT, 0);
  }

  void arm(curl_socket_t s, const std::shared_ptr<Watch>& w) {
    if ((w->what & CURL_POLL_IN) && !w->reading) {
      w->reading = true;
      w->sock.async_receive(asio::buffer(&w->peeked, 1), MSG_PEEK,
                            [weak = owner, w, s](boost::system::error_code ec, std::size_t) {
                              ready(weak, w, s, ec, CURL_CSELECT_IN);
                            });
    }
    if ((w->what & CURL_POLL_OUT) && !w->writing) {
      w->writing = true;
      w->sock.async_wait(asio::socket_base::wait_write, [weak = owner, w, s](boost::system::error_code ec) {
        ready(weak, w, s, ec, CURL_CSELECT_OUT);
      });
    }
  }

  static void ready(const std::weak_ptr<HttpClient>& weak, const std::shared_ptr<Watch>& w, curl_socket_t s,
                    boost::system::error_code ec, int event) {
    auto self = weak.lock();
    if (!self) return;
    (event == CURL_CSELECT_IN ? w->reading : w->writing) = false;
    if (w->gone || ec == asio::error::operation_aborted) return;
    // Readiness that curl no longer asks for (its transfer is paused) waits
    // for curl to ask again.
    if (!(w->what & (event == CURL_CSELECT_IN ? CURL_POLL_IN : CURL_POLL_OUT))) return;
    auto& e = *self->engine_;
    // An error (a reset, the end of the stream) is for curl to meet in its own
    // read or write: on a reused connection the server has closed, it then
    // retries on a new one, where CURL_CSELECT_ERR would fail the transfer.
    e.action(s, event);
    if (!w->gone) e.arm(s, w);
  }

  void action(curl_socket_t s, int event) {
    int running = 0;
    curl_multi_socket_action(multi, s, event, &running);
    hand_over_all();
    int left = 0;
    while (CURLMsg* msg = curl_multi_info_read(multi, &left)) {
      if (msg->msg != CURLMSG_DONE) continue;
      auto it = transfers.find(msg->easy_handle);
      if (it == transfers.end()) continue;
      auto t = it->second;
      finish(t, msg->data.result);
    }
  }

  void hand_over_all() {
    for (auto& t : filled) {
      t->in_filled_list = false;
      hand_over(*t);
    }
    filled.clear();
  }

  // Strand only: gives the body gathered so far to the caller, waking it only
  // if it waits.
  static void hand_over(Transfer& t) {
    if (t.filling_body == 0) return;
    t.filling_body = 0;
    if (t.writer) {
      t.writer->finish(t.filling);
      if (t.writer->deliver(t.filling)) {
        t.filling = std::string();
        return;
      }
    }
    std::lock_guard lock(t.mutex);
    t.queued += t.filling.size();
    t.queued_seen = t.queued;
    t.chunks.push_back(std::move(t.filling));
    t.filling = std::string();
    if (!t.writer && !t.spare.empty()) {
      t.filling = std::move(t.spare.back());
      t.spare.pop_back();
      t.filling.clear();
    }
    if (std::exchange(t.caller_waiting, false)) t.notify();
  }

  void remove(const std::shared_ptr<Transfer>& t) {
    if (!t->in_multi) return;
    t->in_multi = false;
    curl_multi_remove_handle(multi, t->easy);
    transfers.erase(t->easy);
    --active;
    t->deadline_timer.cancel();
  }

  // A request that failed on a reused connection before any line of its
  // answer goes out once more on a new connection, as the same transfer: the
  // server closed or reset the idle connection as the request went out, which
  // libcurl retries itself only in some cases (not a failed send: "Broken
  // pipe"). A streamed body has been consumed and cannot be sent again.
  bool send_again(Transfer& t, CURLcode code) {
    if (code != CURLE_SEND_ERROR && code != CURLE_RECV_ERROR && code != CURLE_GOT_NOTHING &&
        code != CURLE_HTTP2 && code != CURLE_HTTP2_STREAM)
      return false;
    if (t.sent_again || t.answer_started || t.source || t.aborted || t.own_error) return false;
    long connects = -1;
    if (curl_easy_getinfo(t.easy, CURLINFO_NUM_CONNECTS, &connects) != CURLE_OK || connects != 0) return false;
    t.sent_again = true;
    curl_multi_remove_handle(multi, t.easy);
    t.errbuf[0] = '\0';
    curl_easy_setopt(t.easy, CURLOPT_FRESH_CONNECT, 1L);
    return curl_multi_add_handle(multi, t.easy) == CURLM_OK;
  }

  void finish(const std::shared_ptr<Transfer>& t, CURLcode code) {
    if (code != CURLE_OK && send_again(*t, code)) return;
    remove(t);
    hand_over(*t);
    std::lock_guard lock(t->mutex);
    if (t->finished || t->error) return;
    if (code == CURLE_OK) {
      if (!t->head) {
        ResponseHead h;
        h.status = t->parsing_status;
        h.headers = std::move(t->parsing_headers);
        h.final_url = t->url;
        t->head = std::move(h);
      }
      t->finished = true;
    } else if (t->own_error) {
      t->error = *t->own_error;
    } else {
      t->error = t->errbuf[0] ? std::string(t->errbuf) : std::string(curl_easy_strerror(code));
    }
    t->notify();
  }

  void resume(const std::shared_ptr<Transfer>& t) {
    if (!t->in_multi) return;
    t->pausing = false;
    // Delivers what curl held back through the write callback, then has the
    // socket watched again.
    curl_easy_pause(t->easy, CURLPAUSE_CONT);
    hand_over_all();
  }
};

namespace {

using Engine = HttpClient::Engine;

// Headers of each response, one line per call; the end of the final
// response's headers makes the head known to the caller.
size_t on_header(char* ptr, size_t size, size_t count, void* userp) {
  auto* t = static_cast<Transfer*>(userp);
  const size_t len = size * count;
  if (t->aborted) return 0;
  t->answer_started = true;
  if (t->head_seen) return len;  // trailers
  std::string_view line(ptr, len);
  while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.remove_suffix(1);
  if (line.starts_with("HTTP/")) {
    auto sp = line.find(' ');
    t->parsing_status = 0;
    if (sp != std::string_view::npos) {
      auto code = line.substr(sp + 1, 3);
      std::from_chars(code.data(), code.data() + code.size(), t->parsing_status);
    }
    t->parsing_headers.clear();
    return len;
  }
  if (line.empty()) {
    if (t->parsing_status < 200) return len;  // an interim response
    t->head_seen = true;
    ResponseHead h;
    h.status = t->parsing_status;
    h.headers = std::move(t->parsing_headers);
    h.final_url = t->url;
    if (auto cl = h.header("content-length")) h.content_length = parse_u64(*cl);
    const bool redirect = t->follow && !t->sends_body && is_redirect_status(h.status) && h.header("location");
    if (!redirect && !t->head_only && t->max_body && h.content_length && *h.content_length > *t->max_body) {
      t->own_error = cap_text(*t->max_body);
      return 0;
    }
    t->dropping_body = redirect;
    std::lock_guard lock(t->mutex);
    t->head = std::move(h);
    t->redirect = redirect;
    t->notify();
    return len;
  }
  if (line.front() == ' ' || line.front() == '\t') {
    if (!t->parsing_headers.empty()) {
      auto& v = t->parsing_headers.back().second;
      v += ' ';
      v += trim_ows(line);
    }
    return len;
  }
  auto colon = line.find(':');
  if (colon == std::string_view::npos) return len;
  t->parsing_headers.emplace_back(std::string(line.substr(0, colon)), std::string(trim_ows(line.substr(colon + 1))));
  return len;
}

size_t on_body(char* ptr, size_t size, size_t count, void* userp) {
  auto* t = static_cast<Transfer*>(userp);
  const size_t len = size * count;
  if (t->aborted) return 0;
  if (t->dropping_body) {
    t->received += len;
    return t->received > redirect_body_limit ? 0 : len;
  }
  if (t->max_body && t->received + len > *t->max_body) {
    t->own_error = cap_text(*t->max_body);
    return 0;
  }
  if (t->queued_seen + t->filling.size() >= pause_above) {
    std::lock_guard lock(t->mutex);
    t->queued_seen = t->queued;
    if (t->queued + t->filling.size() >= pause_above) {
      t->recv_paused = true;
      t->pausing = true;
      return CURL_WRITEFUNC_PAUSE;  // curl keeps this data and offers it again on resume
    }
  }
  if (t->writer && t->filling_body == 0 && t->writer->full()) {
    std::lock_guard lock(t->mutex);
    t->recv_paused = true;
    t->writer_full = true;
    t->pausing = true;
    if (std::exchange(t->caller_waiting, false)) t->notify();
    return CURL_WRITEFUNC_PAUSE;
  }
  t->received += len;
  if (t->writer) {
    if (t->filling_body == 0) {
      // A chunk takes less than hand_over_at, then one more of curl's pieces
      // (at most CURL_MAX_WRITE_SIZE) at most; no more than the announced
      // length leaves, and without one, this piece (the chunk grows if more
      // come). Room beyond that would only make every spare larger.
      std::size_t room = hand_over_at + CURL_MAX_WRITE_SIZE;
      curl_off_t length = -1;
      if (curl_easy_getinfo(t->easy, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length) == CURLE_OK && length >= 0)
        room = std::min(room, std::max(len, static_cast<std::size_t>(length) - (t->received - len)));
      else
        room = len;
      t->filling = t->writer->start(room);
    }
    t->writer->append(t->filling, std::string_view(ptr, len));
  } else {
    if (t->filling.empty() && t->filling.capacity() < hand_over_at && len >= CURL_MAX_WRITE_SIZE)
      t->filling.reserve(hand_over_at);  // a fast transfer: room for a whole read
    t->filling.append(ptr, len);
  }
  t->filling_body += len;
  if (t->filling_body >= hand_over_at) {
    Engine::hand_over(*t);
  } else if (!t->in_filled_list) {
    t->in_filled_list = true;
    t->engine->filled.push_back(t->shared_from_this());
  }
  return len;
}

size_t on_read(char* buffer, size_t size, size_t count, void* userp) {
  auto* t = static_cast<Transfer*>(userp);
  const size_t room = size * count;
  if (t->aborted) return CURL_READFUNC_ABORT;
  std::lock_guard lock(t->mutex);
  if (t->up_offset < t->up_chunk.size()) {
    size_t n = std::min(room, t->up_chunk.size() - t->up_offset);
    // NOLINTNEXTLINE(bugprone-not-null-terminated-result): curl's upload buffer, not a string
    std::memcpy(buffer, t->up_chunk.data() + t->up_offset, n);
    t->up_offset += n;
    if (t->up_offset == t->up_chunk.size()) {
      t->up_chunk.clear();
      t->up_offset = 0;
      if (t->needs_piece()) t->notify();  // read the next piece while curl sends this one
    }
    return n;
  }
  if (t->up_taken >= t->source->length) return 0;
  t->up_paused = true;
  t->notify();
  return CURL_READFUNC_PAUSE;
}

CURLcode on_ssl_ctx(CURL*, void* ssl_ctx, void* userp) {
  static_cast<const TrustStore*>(userp)->apply(static_cast<SSL_CTX*>(ssl_ctx));
  return CURLE_OK;
}

}  // namespace

std::optional<std::string> ResponseHead::header(std::string_view name) const {
  std::optional<std::string> out;
  for (const auto& [n, v] : headers)
    if (same_name(n, name)) out = v;
  return out;
}

void set_json_body(Request& request, const Json& value) {
  request.body = dump_compact(value);
  std::erase_if(request.headers, [](const auto& h) { return same_name(h.first, "content-type"); });
  request.headers.emplace_back("Content-Type", "application/json");
}

Result<std::shared_ptr<HttpClient>> HttpClient::create(Executor ex, ClientOptions options) {
  global_init();
  auto trust = options.extra_roots.empty() ? TrustStore::system() : TrustStore::create(options.extra_roots);
  if (!trust) return fail(trust.error());
  if (options.user_agent.empty()) options.user_agent = config::user_agent;
  std::shared_ptr<HttpClient> client(new HttpClient(ex, std::move(options), std::move(*trust)));
  auto& e = *client->engine_;
  e.multi = curl_multi_init();
  if (!e.multi) return fail("échec de curl_multi_init");
  e.owner = client;
  curl_multi_setopt(e.multi, CURLMOPT_SOCKETFUNCTION, &Engine::on_socket);
  curl_multi_setopt(e.multi, CURLMOPT_SOCKETDATA, &e);
  curl_multi_setopt(e.multi, CURLMOPT_TIMERFUNCTION, &Engine::on_timer);
  curl_multi_setopt(e.multi, CURLMOPT_TIMERDATA, &e);
  curl_multi_setopt(e.multi, CURLMOPT_MAXCONNECTS, client->options_.max_kept_connections);
  return client;
}

HttpClient::HttpClient(Executor ex, ClientOptions options, std::shared_ptr<const TrustStore> trust)
    : options_(std::move(options)), trust_(std::move(trust)), engine_(std::make_unique<Engine>(ex)) {}

HttpClient::~HttpClient() {
  // Runs on whichever thread drops the last reference; no handler of the
  // client can run meanwhile, since each holds a reference while it runs.
  auto& e = *engine_;
  if (!e.multi) return;
  // Asio lets go of every descriptor before curl closes them.
  while (!e.sockets.empty()) e.forget(e.sockets.begin());
  curl_multi_setopt(e.multi, CURLMOPT_SOCKETFUNCTION, nullptr);
  curl_multi_setopt(e.multi, CURLMOPT_TIMERFUNCTION, nullptr);
  for (auto& [easy, t] : e.transfers) {
    curl_multi_remove_handle(e.multi, easy);
    t->in_multi = false;
    t->deadline_timer.cancel();
    std::lock_guard lock(t->mutex);
    if (!t->finished && !t->error) t->error = shut_down_text;
    t->notify();
  }
  e.transfers.clear();
  e.timer.cancel();
  curl_multi_cleanup(e.multi);
}

std::size_t HttpClient::active_transfers() const { return engine_->active.load(); }

Result<std::shared_ptr<Transfer>> HttpClient::make_transfer(
    const Request& request, const std::string& url, const std::string& method, bool with_body,
    std::optional<std::chrono::steady_clock::time_point> deadline) {
  auto t = std::make_shared<Transfer>(engine_->strand);
  t->easy = curl_easy_init();
  if (!t->easy) return fail("échec de curl_easy_init");
  CURL* e = t->easy;
  t->engine = engine_.get();
  t->url = url;
  t->max_body = request.max_body;
  t->deadline = deadline;
  t->timeout_ms = request.timeout ? static_cast<long>(request.timeout->count()) : 0;
  t->follow = request.follow_redirects;
  t->head_only = method == "HEAD";
  t->writer = request.chunk_writer;

  curl_easy_setopt(e, CURLOPT_URL, url.c_str());
  curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, request.https_only ? "https" : "http,https");
  curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(e, CURLOPT_USERAGENT, options_.user_agent.c_str());
  curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(options_.connect_timeout.count()));
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  // A peer that vanished (a suspend, a network change) is found by the
  // system's probes rather than never.
  curl_easy_setopt(e, CURLOPT_TCP_KEEPALIVE, 1L);
  curl_easy_setopt(e, CURLOPT_TCP_KEEPIDLE, keepalive_idle_s);
  curl_easy_setopt(e, CURLOPT_TCP_KEEPINTVL, keepalive_interval_s);
  if (request.stall_limit) {
    curl_easy_setopt(e, CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_easy_setopt(e, CURLOPT_LOW_SPEED_TIME, std::max<long>(1, static_cast<long>(request.stall_limit->count())));
  }
  curl_easy_setopt(e, CURLOPT_BUFFERSIZE, receive_buffer_bytes);
  curl_easy_setopt(e, CURLOPT_ERRORBUFFER, t->errbuf);
  curl_easy_setopt(e, CURLOPT_PRIVATE, t.get());
  curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, &on_header);
  curl_easy_setopt(e, CURLOPT_HEADERDATA, t.get());
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &on_body);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, t.get());
  curl_easy_setopt(e, CURLOPT_CLOSESOCKETFUNCTION, &Engine::on_close);
  curl_easy_setopt(e, CURLOPT_CLOSESOCKETDATA, engine_.get());
  // Trust comes only from our store, the same one the WebSocket client uses.
  curl_easy_setopt(e, CURLOPT_CAINFO, nullptr);
  curl_easy_setopt(e, CURLOPT_CAPATH, nullptr);
  curl_easy_setopt(e, CURLOPT_CA_CACHE_TIMEOUT, 0L);
  curl_easy_setopt(e, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(e, CURLOPT_SSL_VERIFYHOST, 2L);
  curl_easy_setopt(e, CURLOPT_SSL_CTX_FUNCTION, &on_ssl_ctx);
  curl_easy_setopt(e, CURLOPT_SSL_CTX_DATA, trust_.get());
  for (const auto& entry : options_.resolve) {
    curl_slist* next = curl_slist_append(t->resolve_list, entry.c_str());
    if (!next) return fail(out_of_memory_text);
    t->resolve_list = next;
  }
  if (t->resolve_list) curl_easy_setopt(e, CURLOPT_RESOLVE, t->resolve_list);

  bool has_type = false, has_expect = false;
  auto add = [&](const std::string& line) -> bool {
    curl_slist* next = curl_slist_append(t->header_list, line.c_str());
    if (!next) return false;
    t->header_list = next;
    return true;
  };
  for (const auto& [name, value] : request.headers) {
    if (same_name(name, "content-length")) continue;
    has_type = has_type || same_name(name, "content-type");
    has_expect = has_expect || same_name(name, "expect");
    // "Name;" is how curl is told to send a header with an empty value.
    if (!add(value.empty() ? name + ";" : name + ": " + value)) return fail(out_of_memory_text);
  }
  if (with_body) {
    // Without these curl would add a form content type and wait for 100-continue.
    if (!has_type && !add("Content-Type:")) return fail(out_of_memory_text);
    if (!has_expect && !add("Expect:")) return fail(out_of_memory_text);
  }
  curl_easy_setopt(e, CURLOPT_HTTPHEADER, t->header_list);

  if (t->head_only) {
    curl_easy_setopt(e, CURLOPT_NOBODY, 1L);
  } else if (with_body) {
    t->sends_body = true;
    curl_easy_setopt(e, CURLOPT_POST, 1L);
    if (method != "POST") curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, method.c_str());
    if (request.body_stream) {
      t->source = request.body_stream;
      curl_easy_setopt(e, CURLOPT_READFUNCTION, &on_read);
      curl_easy_setopt(e, CURLOPT_READDATA, t.get());
      curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(t->source->length));
    } else {
      t->body = request.body ? *request.body : std::string();
      curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(t->body.size()));
      curl_easy_setopt(e, CURLOPT_POSTFIELDS, t->body.data());
    }
  } else if (method == "GET") {
    curl_easy_setopt(e, CURLOPT_HTTPGET, 1L);
  } else {
    curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, method.c_str());
  }
  return t;
}

void HttpClient::start(std::shared_ptr<Transfer> transfer) {
  asio::post(engine_->strand, [weak = weak_from_this(), t = std::move(transfer)] {
    auto self = weak.lock();
    if (!self || t->aborted) return;
    auto& e = *self->engine_;
    if (curl_multi_add_handle(e.multi, t->easy) != CURLM_OK) {
      std::lock_guard lock(t->mutex);
      t->error = "impossible de lancer le transfert HTTP";
      t->notify();
      return;
    }
    t->in_multi = true;
    e.transfers[t->easy] = t;
    ++e.active;
    if (t->deadline) {
      t->deadline_timer.expires_at(*t->deadline);
      t->deadline_timer.async_wait([weak, wt = std::weak_ptr<Transfer>(t)](boost::system::error_code ec) {
        if (ec) return;
        auto self = weak.lock();
        auto t = wt.lock();
        if (!self || !t) return;
        self->abort_transfer(t, "délai de la requête dépassé (" + std::to_string(t->timeout_ms) + " ms)");
      });
    }
  });
}

void HttpClient::abort_transfer(const std::shared_ptr<Transfer>& t, std::string reason) {
  {
    std::lock_guard lock(t->mutex);
    if (t->finished || t->error) return;
    t->error = std::move(reason);
    t->notify();
  }
  // Callbacks refuse further data from now on; the strand then takes the
  // handle out of the multi handle, which closes its connection.
  t->aborted = true;
  asio::dispatch(engine_->strand, [weak = weak_from_this(), t] {
    if (auto self = weak.lock()) self->engine_->remove(t);
  });
}

namespace {

using AbortFn = std::function<void(const std::shared_ptr<Transfer>&, std::string)>;
using ResumeFn = std::function<void(const std::shared_ptr<Transfer>&)>;

// Reads the next piece of a streamed request body for curl's read callback.
Task<void> pump_upload(const std::shared_ptr<Transfer>& t, const AbortFn& abort, const ResumeFn& resume) {
  {
    std::lock_guard lock(t->mutex);
    if (!t->needs_piece()) co_return;
    t->up_reading = true;
  }
  auto piece = co_await t->source->read();
  std::string fault;
  if (!piece) {
    fault = piece.error();
  } else {
    std::lock_guard lock(t->mutex);
    const std::uint64_t left = t->source->length - t->up_taken;
    if (piece->empty())
      fault = "corps de la requête plus court que sa longueur annoncée";
    else if (piece->size() > left)
      fault = "corps de la requête plus long que sa longueur annoncée";
  }
  if (!fault.empty()) {
    abort(t, std::move(fault));  // up_reading stays set: nothing more is read
    co_return;
  }
  bool wake_curl = false;
  {
    std::lock_guard lock(t->mutex);
    t->up_taken += piece->size();
    t->up_chunk = std::move(*piece);
    t->up_offset = 0;
    t->up_reading = false;
    wake_curl = t->up_paused;
    t->up_paused = false;
  }
  if (wake_curl) resume(t);
}

// Shared by send() and ResponseStream: waits for `ready`, serving upload requests.
template <class Ready>
Task<void> wait_for(const std::shared_ptr<Transfer>& t, Ready ready, const AbortFn& abort, const ResumeFn& resume) {
  for (;;) {
    bool pump = false;
    {
      std::lock_guard lock(t->mutex);
      if (ready()) co_return;
      pump = t->needs_piece();
    }
    if (pump) {
      co_await pump_upload(t, abort, resume);
      continue;
    }
    co_await t->wake.wait();
  }
}

}  // namespace

void HttpClient::resume_transfer(const std::shared_ptr<Transfer>& t) {
  asio::dispatch(engine_->strand, [weak = weak_from_this(), t] {
    if (auto self = weak.lock()) self->engine_->resume(t);
  });
}

namespace {

AbortFn abort_via(std::weak_ptr<HttpClient> weak) {
  return [weak = std::move(weak)](const std::shared_ptr<Transfer>& t, std::string why) {
    if (auto client = weak.lock()) client->abort_transfer(t, std::move(why));
  };
}

ResumeFn resume_via(std::weak_ptr<HttpClient> weak) {
  return [weak = std::move(weak)](const std::shared_ptr<Transfer>& t) {
    if (auto client = weak.lock()) client->resume_transfer(t);
  };
}

}  // namespace

Task<Result<ResponseStream>> HttpClient::send(Request request) {
  return run_send(weak_from_this(), std::move(request));
}

Task<Result<ResponseStream>> HttpClient::run_send(std::weak_ptr<HttpClient> weak, Request request) {
  if (auto ok = check_method(request.method); !ok) co_return fail(ok.error());
  if (auto ok = check_headers(request.headers); !ok) co_return fail(ok.error());
  if (request.body && request.body_stream) co_return fail("une requête a au plus un corps");
  if (request.body_stream && !request.body_stream->read) co_return fail("corps de requête sans lecteur");
  auto url = checked_web_url(request.url);
  if (!url) co_return fail(url.error());
  if (request.https_only && !url->starts_with("https:"))
    co_return fail("adresse refusée (https uniquement) : " + url->substr(0, url->find(':')));

  std::optional<std::chrono::steady_clock::time_point> deadline;
  if (request.timeout) deadline = std::chrono::steady_clock::now() + *request.timeout;
  std::string method = request.method;
  bool with_body = request.body.has_value() || request.body_stream.has_value();
  const auto abort_fn = abort_via(weak);
  const auto resume_fn = resume_via(weak);

  for (int hop = 0;; ++hop) {
    std::shared_ptr<Transfer> t;
    {
      auto client = weak.lock();
      if (!client) co_return fail(shut_down_text);
      auto made = client->make_transfer(request, *url, method, with_body, deadline);
      if (!made) co_return fail(made.error());
      t = std::move(*made);
      client->start(t);
    }
    // Stops the transfer if this coroutine is cancelled or leaves early.
    struct Guard {
      const AbortFn& abort;
      std::shared_ptr<Transfer> t;
      ~Guard() {
        if (t) abort(t, "requête annulée");
      }
    } guard{abort_fn, t};
    co_await wait_for(
        t, [&] { return t->error.has_value() || (t->head && !(t->redirect && !t->finished)); }, abort_fn, resume_fn);

    std::optional<ResponseHead> head;
    std::optional<std::string> error;
    bool redirect = false;
    {
      std::lock_guard lock(t->mutex);
      head = t->head;
      error = t->error;
      redirect = t->redirect;
    }
    if (head && with_body && request.follow_redirects && is_redirect_status(head->status))
      co_return fail(upload_redirected(head->status));
    if (head && !redirect) {
      // A failure after the head (a cut body, a time-out) reaches the caller
      // through the body, after the chunks that arrived before it.
      guard.t.reset();
      co_return ResponseStream(weak, t, std::move(*head));
    }
    if (!head) co_return fail(error.value_or("aucune réponse"));

    // A redirect to follow; its connection was kept if its body was read whole.
    if (hop + 1 > max_redirects) co_return fail("trop de redirections (" + std::to_string(max_redirects) + ")");
    CurlUrl base;
    if (auto ok = base.set(*url); !ok) co_return fail("adresse invalide : " + ok.error());
    CurlUrl next;
    if (auto ok = next.set(*url); !ok) co_return fail("adresse invalide : " + ok.error());
    auto location = head->header("location").value_or("");
    if (auto ok = next.set(location); !ok) co_return fail("redirection vers une adresse invalide : " + ok.error());
    auto scheme = next.part(CURLUPART_SCHEME);
    if (scheme != "http" && scheme != "https")
      co_return fail("redirection refusée (http ou https uniquement) : " + scheme);
    if (request.https_only && scheme != "https") co_return fail("redirection refusée (https uniquement) : " + scheme);
    if (!next.part(CURLUPART_USER).empty() || !next.part(CURLUPART_PASSWORD).empty())
      co_return fail("redirection refusée : adresse avec identifiants");
    if (next.origin() != base.origin())
      std::erase_if(request.headers,
                    [](const auto& h) { return same_name(h.first, "authorization") || same_name(h.first, "cookie"); });
    const unsigned status = head->status;
    if ((status == 303 && method != "HEAD") || ((status == 301 || status == 302) && method == "POST")) {
      method = "GET";
      with_body = false;
      request.body.reset();
      std::erase_if(request.headers, [](const auto& h) { return same_name(h.first, "content-type"); });
    }
    *url = next.text();
  }
}

Task<Result<Response>> HttpClient::fetch(Request request) {
  auto stream = co_await send(std::move(request));
  if (!stream) co_return fail(stream.error());
  auto body = co_await stream->read_all();
  if (!body) co_return fail(body.error());
  co_return Response{stream->head(), std::move(*body)};
}

ResponseStream::ResponseStream(std::weak_ptr<HttpClient> client, std::shared_ptr<Transfer> transfer, ResponseHead head)
    : client_(std::move(client)), transfer_(std::move(transfer)), head_(std::move(head)) {}

ResponseStream::ResponseStream(ResponseStream&&) noexcept = default;

ResponseStream& ResponseStream::operator=(ResponseStream&& other) noexcept {
  if (this != &other) {
    stop();
    client_ = std::move(other.client_);
    transfer_ = std::move(other.transfer_);
    head_ = std::move(other.head_);
  }
  return *this;
}

ResponseStream::~ResponseStream() { stop(); }

void ResponseStream::stop() {
  if (!transfer_) return;
  if (auto client = client_.lock()) client->abort_transfer(transfer_, "corps de la réponse abandonné");
  transfer_.reset();
}

Task<Result<std::optional<std::string>>> ResponseStream::next_chunk() {
  if (!transfer_) co_return fail("corps de la réponse déjà fermé");
  auto t = transfer_;
  const auto abort_fn = abort_via(client_);
  const auto resume_fn = resume_via(client_);
  for (;;) {
    std::optional<std::string> chunk;
    bool resume = false;
    bool pump = false;
    bool writer_full = false;
    {
      std::lock_guard lock(t->mutex);
      if (!t->chunks.empty()) {
        chunk = std::move(t->chunks.front());
        t->chunks.pop_front();
        t->queued -= chunk->size();
        if (t->recv_paused && t->queued <= resume_below) {
          t->recv_paused = false;
          resume = true;
        }
      } else if (t->error) {
        co_return fail(*t->error);
      } else if (t->finished) {
        co_return std::optional<std::string>();
      } else if (t->writer_full) {
        writer_full = true;
      } else {
        pump = t->needs_piece();
        // The strand wakes this reader only when it says it waits, so that
        // a reader that keeps up costs no wake-up per hand-over.
        t->caller_waiting = !pump;
      }
    }
    if (chunk) {
      if (resume) resume_fn(t);
      co_return chunk;
    }
    try {
      if (writer_full) {
        co_await t->writer->wait_for_room();
        {
          std::lock_guard lock(t->mutex);
          t->writer_full = false;
          t->recv_paused = false;
        }
        resume_fn(t);
      } else if (pump) {
        co_await pump_upload(t, abort_fn, resume_fn);
      } else {
        co_await t->wake.wait();
      }
    } catch (...) {
      stop();  // the awaiting coroutine was cancelled: the transfer stops with it
      throw;
    }
  }
}

Task<Result<bool>> ResponseStream::next_chunk_into(std::string& buffer) {
  auto chunk = co_await next_chunk();
  if (!chunk) co_return fail(chunk.error());
  if (!*chunk) co_return false;
  if (buffer.capacity() >= hand_over_at / 4 && transfer_) {
    std::lock_guard lock(transfer_->mutex);
    if (transfer_->spare.size() < max_spare) transfer_->spare.push_back(std::move(buffer));
  }
  buffer = std::move(**chunk);
  co_return true;
}

bool ResponseStream::receive_paused() const {
  if (!transfer_) return false;
  std::lock_guard lock(transfer_->mutex);
  return transfer_->recv_paused;
}

Task<Result<std::string>> ResponseStream::read_all() {
  std::string all;
  for (;;) {
    auto chunk = co_await next_chunk();
    if (!chunk) co_return fail(chunk.error());
    if (!*chunk) co_return all;
    if (all.empty())
      all = std::move(**chunk);
    else
      all += **chunk;
  }
}

}  // namespace velmora::net
