// The WebSocket upgrade as the benchmarks' own TLS peers do it on a blocking
// OpenSSL connection: the server's answer (101 with the accept key) and the
// client's request, each returning the bytes decrypted past the head, which
// belong to the first frames.
#pragma once

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <arpa/inet.h>

#include <cctype>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace velmora::bench {

// A connected TCP socket to 127.0.0.1:`port` with TCP_NODELAY; -1 on failure.
inline int connect_loopback(std::uint16_t port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(port);
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd);
    return -1;
  }
  const int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return fd;
}

// Reads decrypted bytes until the end of an HTTP head: the head, and what came
// after it in `rest`; none when the connection ended first.
inline std::optional<std::string> read_http_head(SSL* ssl, std::string& rest) {
  std::string got;
  char buffer[16384];
  std::size_t end;
  while ((end = got.find("\r\n\r\n")) == std::string::npos) {
    const int n = SSL_read(ssl, buffer, sizeof buffer);
    if (n <= 0) return std::nullopt;
    got.append(buffer, static_cast<std::size_t>(n));
  }
  rest = got.substr(end + 4);
  got.resize(end);
  return got;
}

// The server's side: reads the upgrade request and answers 101. Its request
// target; none on a failure.
inline std::optional<std::string> answer_upgrade(SSL* ssl, std::string& rest) {
  auto head = read_http_head(ssl, rest);
  if (!head) return std::nullopt;
  std::string lower = *head;
  for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  const auto key_at = lower.find("sec-websocket-key:");
  const auto target_end = head->find(' ', 4);
  if (key_at == std::string::npos || !head->starts_with("GET ") || target_end == std::string::npos)
    return std::nullopt;
  std::string_view key(head->data() + key_at + 18, lower.find("\r\n", key_at) - key_at - 18);
  while (!key.empty() && key.front() == ' ') key.remove_prefix(1);
  while (!key.empty() && key.back() == ' ') key.remove_suffix(1);
  const std::string keyed = std::string(key) + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
  unsigned char digest[20];
  unsigned digest_size = 0;
  EVP_Digest(keyed.data(), keyed.size(), digest, &digest_size, EVP_sha1(), nullptr);
  unsigned char accept[32] = {};
  EVP_EncodeBlock(accept, digest, 20);
  const std::string answer = std::string("HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\n") +
                             "Connection: Upgrade\r\nSec-WebSocket-Accept: " + reinterpret_cast<char*>(accept) +
                             "\r\n\r\n";
  if (SSL_write(ssl, answer.data(), static_cast<int>(answer.size())) != static_cast<int>(answer.size()))
    return std::nullopt;
  return head->substr(4, target_end - 4);
}

// The client's side: asks for `target` and reads the answer; false unless 101.
inline bool request_upgrade(SSL* ssl, const std::string& target, std::string& rest) {
  const std::string upgrade = "GET " + target +
                              " HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                              "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n";
  if (SSL_write(ssl, upgrade.data(), static_cast<int>(upgrade.size())) <= 0) return false;
  auto head = read_http_head(ssl, rest);
  return head && head->starts_with("HTTP/1.1 101");
}

}  // namespace velmora::bench
