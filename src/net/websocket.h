// WebSocket client (Boost.Beast) for ws:// and wss://, over net::TlsStream for
// wss://, whose data frames are written here: header and masked payload in one
// write of the TLS stream, so that Beast's copy of each frame is spared. TLS verifies the peer
// against the program's trust store (the same roots as the HTTP client), sends
// SNI and checks the host name or IP address. Every operation is started on the
// connection's strand, so one task may read while another writes; at most one
// read and one write (send, ping or close) may be in progress at a time.
// Pings from the peer are answered by the library while a read is in progress.
#pragma once

#include "net/header_check.h"
#include "net/send_progress.h"
#include "net/tls.h"
#include "util/async.h"
#include "util/result.h"

#include <algorithm>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace velmora::net {

struct WsError {
  std::string text;
  // The HTTP status with which the server refused the upgrade, if it did.
  std::optional<unsigned> http_status;
};

template <class T>
using WsResult = std::expected<T, WsError>;

// Not an aggregate, for the same g++ 12 reason as net::Request.
struct WsOptions {
  WsOptions() {}
  std::uint64_t max_message = 64ull << 20;  // largest message (and frame) accepted
  std::size_t write_buffer = 128 * 1024;
  std::string user_agent{};                   // empty: config::user_agent
  std::shared_ptr<const TrustStore> trust{};  // null: the system store
};

struct WsMessage {
  enum class Kind { text, binary, close };
  Kind kind = Kind::text;
  std::string data;
  // For close: whether the peer sent a close frame (rather than just ending
  // the connection), and its code (0 when it gave none).
  bool close_frame = false;
  unsigned close_code = 0;
};

class WebSocket {
 public:
  // Connects and performs the upgrade. Cancellable through the awaiting
  // coroutine's cancellation slot (name resolution excepted).
  [[nodiscard]] static Task<WsResult<WebSocket>> connect(std::string url, Headers headers = {}, WsOptions options = {});

  WebSocket() = default;  // not connected: every operation fails
  WebSocket(WebSocket&&) noexcept;
  WebSocket& operator=(WebSocket&&) noexcept;
  WebSocket(const WebSocket&) = delete;
  WebSocket& operator=(const WebSocket&) = delete;
  ~WebSocket();

  // The next data message, or Kind::close when the peer closed or the stream
  // ended. An error text for anything else (including a message over the limit).
  [[nodiscard]] Task<Result<WsMessage>> receive();

  [[nodiscard]] Task<Status> send_text(std::string text);
  // The same from a buffer that stays the caller's, to be reused once the send
  // has completed; it must stay untouched until then.
  [[nodiscard]] Task<Status> send_text_from(const std::string& text);
  // The same, masking the text in place (over TLS): its content is lost, its
  // storage stays the caller's, to be reused once the send has completed.
  // A data message then costs one pass over it besides the encryption.
  [[nodiscard]] Task<Status> send_text_in_place(std::string& text);
  // A whole text frame that its producer built and masked (TextFrame below):
  // sealed and sent as it lies, in one write. Its storage stays the caller's.
  [[nodiscard]] Task<Status> send_built_frame(std::string& frame);
  [[nodiscard]] Task<Status> send_binary(std::string bytes);
  [[nodiscard]] Task<Status> ping(std::string payload = {});
  // Sends a close frame without code or reason (or with `code` when not 0).
  [[nodiscard]] Task<Status> close(unsigned code = 0);

  // The bytes this connection's socket has taken so far, control frames
  // included: over TLS at each socket call, so that a large write to a slow
  // peer shows its progress; on plain TCP at the end of each data message.
  // Any thread; 0 when not connected.
  [[nodiscard]] std::uint64_t bytes_sent() const;
  // What the peer has acknowledged and what waits for it in the kernel's
  // send queue (net/send_progress.h): unlike bytes_sent(), it shows a slow
  // peer's every take. Any thread, while the connection lasts (its
  // descriptor's number may be another socket's after it); none when not
  // connected.
  [[nodiscard]] std::optional<SendProgress> send_progress() const;

  // A second handle on the same connection, for a writer task beside the
  // reader. The connection ends when the last handle goes.
  [[nodiscard]] WebSocket share() const;
  // The connection's strand (connected sockets only): a task running on it
  // sends without a hop to another thread and back.
  [[nodiscard]] Executor executor() const;

  struct Impl;

 private:
  explicit WebSocket(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
  std::shared_ptr<Impl> impl_;
};

// A client text frame built by its producer in a buffer of its own, the text
// appended piece by piece and masked as it is appended (while it is still in
// the cache), so that the connection's writer only seals and sends it
// (WebSocket::send_built_frame). The buffer starts with frame_header_room
// bytes for the header, which finish() writes just before the text once its
// length is known; the room left in front of the header is zeroed. A built
// frame thus starts with NUL bytes or 0x81, never with a JSON text's "{".
inline constexpr std::size_t frame_header_room = 14;

class TextFrame {
 public:
  // Starts a frame in `buffer`, its content replaced, its room reused; a new
  // random mask key (false when none could be drawn).
  [[nodiscard]] bool start(std::string& buffer);
  // Appends text: `write` gets where to write and returns the end of what it
  // wrote, at most `size` bytes; that part is masked at once.
  template <class Write>
  void append(std::string& buffer, std::size_t size, Write&& write) {
    const std::size_t from = buffer.size();
    buffer.resize_and_overwrite(from + size, [&](char* data, std::size_t) {
      const std::size_t written = static_cast<std::size_t>(write(data + from) - (data + from));
      mask(data + from, written, from - frame_header_room);
      return from + written;
    });
  }
  void append(std::string& buffer, std::string_view text) {
    append(buffer, text.size(), [&](char* at) { return std::copy(text.begin(), text.end(), at); });
  }
  // Appends the Base64 of `bytes`, masked in the pass that writes it.
  void append_base64(std::string& buffer, std::string_view bytes);
  // Writes the header before the text.
  void finish(std::string& buffer) const;

 private:
  // Masks `size` bytes at `data`, the first of them at offset `at` of the text.
  void mask(char* data, std::size_t size, std::size_t at) const;
  std::uint32_t key_ = 0;
};

// Whether `message` is a frame built by TextFrame, and where it starts.
bool is_built_frame(std::string_view message);

}  // namespace velmora::net
