// What blob transfers need of HTTP: a streamed GET and a POST with a streamed
// body of known length. The program's implementation wraps the shared HTTP
// client (http_transfer.cpp); tests may put their own in its place.
#pragma once

#include "util/async.h"
#include "util/result.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>

namespace velmora::net {
class HttpClient;
}

namespace velmora::storage {

// Reads a response body; each read fills at most `buffer` and gives 0 at the end.
class BodyReader {
 public:
  virtual ~BodyReader() = default;
  virtual Task<Result<std::size_t>> read(std::span<char> buffer) = 0;
};

struct DownloadStart {
  unsigned status = 0;  // the final status, after redirects
  std::unique_ptr<BodyReader> body;
};

// Fills the buffer with the next bytes of a request body; 0 at the end.
using BodySource = std::function<Task<Result<std::size_t>>(std::span<char>)>;

class BlobTransfer {
 public:
  virtual ~BlobTransfer() = default;
  // GET `url` with the one header "Authorization"; gives the head and the body
  // to read. The error is the client's own text.
  virtual Task<Result<DownloadStart>> get(const std::string& url, const std::string& authorization) = 0;
  // POST `url` with "Authorization", "Content-Length" = length and the body
  // pulled from `body` (kept alive by the caller until the end); gives the
  // final status. The response body is not read.
  virtual Task<Result<unsigned>> post(const std::string& url, const std::string& authorization, std::uint64_t length,
                                      const BodySource& body) = 0;
};

// The text of a status that is not a success: the HTTP client's own for 4xx and
// 5xx ("HTTP status client error (404 Not Found)"), "HTTP 304 Not Modified" otherwise.
std::string http_status_text(unsigned status);

// A blob transfer that moves no byte for this long fails (a fetch then gives
// its room back): a hub that stopped sending or reading, a connection lost to
// a suspend or a network change. A slow but steady one goes on.
inline constexpr std::chrono::seconds transfer_stall_limit{60};

// The program's transfer, over the shared HTTP client.
std::shared_ptr<BlobTransfer> make_http_transfer(std::shared_ptr<net::HttpClient> client,
                                                 std::chrono::seconds stall_limit = transfer_stall_limit);

}  // namespace velmora::storage
