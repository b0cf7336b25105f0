// Blob transfers over the shared HTTP client.
#include "net/http_client.h"
#include "storage/internal.h"

#include <cstring>

namespace velmora::storage {

namespace {

class StreamReader final : public BodyReader {
 public:
  explicit StreamReader(net::ResponseStream stream) : stream_(std::move(stream)) {}

  Task<Result<std::size_t>> read(std::span<char> buffer) override {
    while (offset_ == pending_.size()) {
      if (ended_) co_return std::size_t{0};
      auto chunk = co_await stream_.next_chunk();
      if (!chunk) co_return fail(chunk.error());
      if (!*chunk) {
        ended_ = true;
        continue;
      }
      pending_ = std::move(**chunk);
      offset_ = 0;
    }
    const auto n = std::min(buffer.size(), pending_.size() - offset_);
    std::memcpy(buffer.data(), pending_.data() + offset_, n);
    offset_ += n;
    co_return n;
  }

 private:
  net::ResponseStream stream_;
  std::string pending_;
  std::size_t offset_ = 0;
  bool ended_ = false;
};

class HttpTransfer final : public BlobTransfer {
 public:
  HttpTransfer(std::shared_ptr<net::HttpClient> client, std::chrono::seconds stall_limit)
      : client_(std::move(client)), stall_limit_(stall_limit) {}

  Task<Result<DownloadStart>> get(const std::string& url, const std::string& authorization) override {
    net::Request request("GET", url);
    request.https_only = true;
    request.stall_limit = stall_limit_;
    request.headers.emplace_back("Authorization", authorization);
    auto stream = co_await client_->send(std::move(request));
    if (!stream) co_return fail(stream.error());
    const auto status = stream->head().status;
    co_return DownloadStart{status, std::make_unique<StreamReader>(std::move(*stream))};
  }

  Task<Result<unsigned>> post(const std::string& url, const std::string& authorization, std::uint64_t length,
                              const BodySource& body) override {
    net::Request request("POST", url);
    request.https_only = true;
    request.stall_limit = stall_limit_;
    request.headers.emplace_back("Authorization", authorization);
    net::BodySource source;
    source.length = length;  // sent as Content-Length
    source.read = [&body]() -> Task<Result<std::string>> {
      std::string piece(io_buffer_size, '\0');
      auto n = co_await body(std::span<char>(piece));
      if (!n) co_return fail(n.error());
      piece.resize(*n);
      co_return piece;
    };
    request.body_stream = std::move(source);
    auto stream = co_await client_->send(std::move(request));
    if (!stream) co_return fail(stream.error());
    co_return stream->head().status;  // the answer's body is left unread
  }

 private:
  std::shared_ptr<net::HttpClient> client_;
  std::chrono::seconds stall_limit_;
};

}  // namespace

std::shared_ptr<BlobTransfer> make_http_transfer(std::shared_ptr<net::HttpClient> client,
                                                 std::chrono::seconds stall_limit) {
  if (!client) return nullptr;
  return std::make_shared<HttpTransfer>(std::move(client), stall_limit);
}

}  // namespace velmora::storage
