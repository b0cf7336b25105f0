// The one shared HTTP client: a libcurl multi handle driven by the Asio runtime.
// Every HTTP request of the program goes through it, so connections are reused
// across callers. libcurl is touched only on the client's strand; callers await
// from any runtime thread. Redirects are followed here, not by libcurl, so that
// Authorization and Cookie never reach another origin.
//
// Two ways to call it:
//   - fetch(): the head and the whole body at once (use a body cap);
//   - send(): the head only, then the body chunk by chunk from ResponseStream.
//     Back-pressure: while the caller does not take chunks, the transfer is
//     paused once a few chunks wait, and resumes as they are taken.
// Cancelling the awaiting coroutine (its cancellation slot) stops the transfer:
// it leaves the multi handle at once and its connection is closed.
#pragma once

#include "net/header_check.h"
#include "net/tls.h"
#include "util/async.h"
#include "util/json.h"
#include "util/result.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace velmora::net {

// A request body streamed with a length known in advance (sent as Content-Length).
// `read` gives the next piece; it must not block a runtime thread (use
// run_blocking for files). It is called by whichever call of the client is
// being awaited (send(), then ResponseStream::next_chunk()).
struct BodySource {
  std::uint64_t length = 0;
  std::function<Task<Result<std::string>>()> read;
};

// Writes a response's body into the chunks handed to the caller in a form of
// the caller's own, straight from curl's buffer, so that the caller makes no
// pass of its own over the bytes (the tunnel writes each chunk as the whole
// WebSocket frame of its message). Called on the client's thread, one call at
// a time: a chunk is started before its first bytes and finished before it is
// handed over; chunks end where they would without it.
class ChunkWriter {
 public:
  virtual ~ChunkWriter() = default;
  // The buffer of a new chunk, for `body_size` bytes of body: the most it takes
  // when the length was announced, else the read at hand (the chunk then grows
  // if more come before it is handed over).
  virtual std::string start(std::size_t body_size) = 0;
  virtual void append(std::string& chunk, std::string_view body) = 0;
  virtual void finish(std::string& chunk) = 0;
  // Passes a finished chunk on itself, on the client's thread, instead of
  // queueing it for next_chunk(): true when it took the chunk. A writer that
  // takes chunks bounds them itself: while full() holds no new chunk starts
  // (the transfer stops receiving), and next_chunk() awaits wait_for_room()
  // before it lets the transfer go on.
  virtual bool deliver(std::string& /*chunk*/) { return false; }
  [[nodiscard]] virtual bool full() const { return false; }
  virtual Task<void> wait_for_room() { co_return; }
};

// Not an aggregate on purpose: g++ 12 mis-destroys aggregate temporaries
// built inside a co_await expression, so `co_await fetch(Request{...})` must
// not compile; `co_await fetch(Request("GET", url))` is safe.
struct Request {
  Request() = default;
  Request(std::string method, std::string url) : method(std::move(method)), url(std::move(url)) {}

  std::string method = "GET";
  std::string url{};  // http:// or https:// only
  // Names and values exactly as given; a caller's Content-Length is replaced by
  // the body's real length.
  Headers headers{};
  std::optional<std::string> body{};        // held in memory
  std::optional<BodySource> body_stream{};  // or streamed; not both
  // For the whole exchange: redirects, head and body. None: no limit besides
  // the client's connect time-out.
  std::optional<std::chrono::milliseconds> timeout{};
  // A response whose announced length exceeds this fails before its body is
  // read; one without announced length fails as soon as more has arrived.
  std::optional<std::uint64_t> max_body{};
  bool follow_redirects = true;
  // The address and every redirect must be https: a redirect elsewhere fails
  // before anything is sent to its target.
  bool https_only = false;
  // None: the chunks are the body's bytes as they arrived.
  std::shared_ptr<ChunkWriter> chunk_writer{};
  // The transfer fails once no byte has moved for this long, either way and
  // the head included: a peer that stopped sending or reading, a connection
  // lost to a suspend or a network change. Time while the caller leaves the
  // body unread does not count. libcurl's low-speed check (under 1 byte/s)
  // averages over the last few seconds, so the failure comes up to about 6 s
  // after the bound. None: no such limit (a local service may think for long).
  std::optional<std::chrono::seconds> stall_limit{};
};

// The body as compact JSON with "Content-Type: application/json".
void set_json_body(Request& request, const Json& value);

struct ResponseHead {
  unsigned status = 0;
  Headers headers;        // the final response's headers, in order, names as sent
  std::string final_url;  // after redirects
  std::optional<std::uint64_t> content_length;

  // The last value of a header, by case-insensitive name.
  [[nodiscard]] std::optional<std::string> header(std::string_view name) const;
};

struct Response {
  ResponseHead head;
  std::string body;
};

class HttpClient;
struct Transfer;

// The body of a response in progress. Destroying it before the end stops the
// transfer. Move-only; one caller at a time.
class ResponseStream {
 public:
  ResponseStream() = default;  // an ended body
  ResponseStream(ResponseStream&&) noexcept;
  ResponseStream& operator=(ResponseStream&&) noexcept;
  ResponseStream(const ResponseStream&) = delete;
  ResponseStream& operator=(const ResponseStream&) = delete;
  ~ResponseStream();

  [[nodiscard]] const ResponseHead& head() const { return head_; }

  // The next piece of the body as it arrived; none at its end. An error text
  // when the transfer fails (connection cut, time-out, body cap).
  [[nodiscard]] Task<Result<std::optional<std::string>>> next_chunk();
  // next_chunk() into `buffer`; false at the end of the body. The buffer's
  // old storage is reused for later chunks, so a caller that keeps one buffer
  // across calls makes a large download allocate almost nothing.
  [[nodiscard]] Task<Result<bool>> next_chunk_into(std::string& buffer);
  // The rest of the body at once.
  [[nodiscard]] Task<Result<std::string>> read_all();
  // Whether the transfer stopped receiving because too much waits unread.
  [[nodiscard]] bool receive_paused() const;

 private:
  friend class HttpClient;
  ResponseStream(std::weak_ptr<HttpClient> client, std::shared_ptr<Transfer> transfer, ResponseHead head);
  void stop();
  std::weak_ptr<HttpClient> client_;
  std::shared_ptr<Transfer> transfer_;
  ResponseHead head_;
};

struct ClientOptions {
  std::string user_agent{};  // empty: config::user_agent
  std::chrono::milliseconds connect_timeout{15'000};
  // Added trust anchors (PEM), for tests; the system store is always trusted.
  std::vector<std::string> extra_roots{};
  // Fixed name resolutions, "host:port:address" as libcurl's CURLOPT_RESOLVE
  // takes them (tests point several host names at 127.0.0.1).
  std::vector<std::string> resolve{};
  // Connections kept open once their transfers end (as many as the tunnel
  // runs at once); a transfer that ends beyond closes the oldest idle one.
  // While more transfers run at once, each still has its own.
  long max_kept_connections = 64;
};

class HttpClient : public std::enable_shared_from_this<HttpClient> {
 public:
  // `ex` is the runtime; the client must be destroyed before the runtime stops.
  [[nodiscard]] static Result<std::shared_ptr<HttpClient>> create(Executor ex, ClientOptions options = {});
  ~HttpClient();
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  // Sends the request and waits for the final response's head.
  [[nodiscard]] Task<Result<ResponseStream>> send(Request request);
  // send() and then the whole body.
  [[nodiscard]] Task<Result<Response>> fetch(Request request);

  // Transfers currently inside the multi handle (for tests and diagnostics).
  [[nodiscard]] std::size_t active_transfers() const;

  [[nodiscard]] const std::shared_ptr<const TrustStore>& trust() const { return trust_; }

  struct Engine;

 private:
  friend class ResponseStream;
  // Holds the client only between suspensions, so that dropping the last
  // reference shuts it down even while requests wait.
  static Task<Result<ResponseStream>> run_send(std::weak_ptr<HttpClient> weak, Request request);
  HttpClient(Executor ex, ClientOptions options, std::shared_ptr<const TrustStore> trust);
  Result<std::shared_ptr<Transfer>> make_transfer(const Request& request, const std::string& url,
                                                  const std::string& method, bool with_body,
                                                  std::optional<std::chrono::steady_clock::time_point> deadline);
  void start(std::shared_ptr<Transfer> transfer);

 public:
  // Internal: called by the transfer's own machinery from any thread.
  void abort_transfer(const std::shared_ptr<Transfer>& transfer, std::string reason);
  void resume_transfer(const std::shared_ptr<Transfer>& transfer);

 private:
  ClientOptions options_;
  std::shared_ptr<const TrustStore> trust_;
  std::unique_ptr<Engine> engine_;
};

}  // namespace velmora::net
