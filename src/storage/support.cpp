#include "storage/internal.h"

#include "net/http_status.h"

#include <unistd.h>

#include <cerrno>
#include <new>
#include <system_error>
#include <vector>

#include "util/text.h"

namespace velmora::storage {

// ---- BlobLocks ----

Task<BlobLocks::Held> BlobLocks::lock(std::string key) {
  Entry* entry = nullptr;
  {
    std::lock_guard lock(mutex_);
    auto& slot = entries_[key];
    if (!slot) slot = std::make_unique<Entry>();
    ++slot->users;
    entry = slot.get();
  }
  Held held;
  held.owner_ = this;
  held.key_ = std::move(key);
  // If the wait is cancelled, `held` still drops this user on the way out.
  held.guard_ = co_await entry->mutex.lock();
  co_return std::move(held);
}

void BlobLocks::Held::release() {
  guard_.release();
  if (owner_) std::exchange(owner_, nullptr)->drop(key_);
}

void BlobLocks::drop(const std::string& key) {
  std::lock_guard lock(mutex_);
  auto it = entries_.find(key);
  if (it != entries_.end() && --it->second->users == 0) entries_.erase(it);
}

std::size_t BlobLocks::entries() const {
  std::lock_guard lock(mutex_);
  return entries_.size();
}

// ---- HeldRequests ----

std::optional<std::uint64_t> HeldRequests::admit(std::size_t bytes, bool ends_with_session) {
  std::lock_guard lock(mutex_);
  if (entries_.size() >= max_held_requests) return std::nullopt;
  if (!entries_.empty() && bytes_ + bytes > max_held_request_bytes) return std::nullopt;
  const auto id = next_id_++;
  entries_.emplace(id, Entry{bytes, ends_with_session, false, AbortHandle{}});
  bytes_ += bytes;
  return id;
}

void HeldRequests::started(std::uint64_t id, AbortHandle handle) {
  {
    std::lock_guard lock(mutex_);
    auto it = entries_.find(id);
    if (it != entries_.end() && !it->second.ending) {
      it->second.handle = std::move(handle);
      return;
    }
  }
  // Ended already (aborting changes nothing), or its session has.
  handle.abort();
}

void HeldRequests::ended(std::uint64_t id) {
  std::lock_guard lock(mutex_);
  auto it = entries_.find(id);
  if (it == entries_.end()) return;
  bytes_ -= it->second.bytes;
  entries_.erase(it);
}

std::size_t HeldRequests::end_session() {
  std::vector<AbortHandle> stopped;
  std::size_t ended = 0;
  {
    std::lock_guard lock(mutex_);
    for (auto& [id, entry] : entries_) {
      if (!entry.ends_with_session || entry.ending) continue;
      entry.ending = true;
      ++ended;
      if (entry.handle.valid()) stopped.push_back(entry.handle);
    }
  }
  for (const auto& handle : stopped) handle.abort();
  return ended;
}

std::uint64_t HeldRequests::refused() {
  std::lock_guard lock(mutex_);
  return ++refused_;
}

std::uint64_t HeldRequests::take_refused() {
  std::lock_guard lock(mutex_);
  return std::exchange(refused_, 0);
}

std::size_t HeldRequests::count() const {
  std::lock_guard lock(mutex_);
  return entries_.size();
}

std::size_t HeldRequests::bytes() const {
  std::lock_guard lock(mutex_);
  return bytes_;
}

// ---- PartFiles ----

void PartFiles::add(const std::string& path) {
  std::lock_guard lock(mutex_);
  writing_.insert(path);
}

void PartFiles::remove(const std::string& path) {
  std::lock_guard lock(mutex_);
  if (auto it = writing_.find(path); it != writing_.end()) writing_.erase(it);
}

void PartFiles::remove_stale(const std::string& path) {
  std::lock_guard lock(mutex_);
  if (!writing_.contains(path)) ::unlink(path.c_str());
}

// ---- SHA-256 ----

Sha256::Sha256() : ctx_(EVP_MD_CTX_new()) {
  if (!ctx_ || EVP_DigestInit_ex(ctx_, EVP_sha256(), nullptr) != 1) {
    EVP_MD_CTX_free(ctx_);
    throw std::bad_alloc();
  }
}

Sha256::~Sha256() { EVP_MD_CTX_free(ctx_); }

void Sha256::update(const void* data, std::size_t size) {
  if (size > 0) EVP_DigestUpdate(ctx_, data, size);
}

std::string Sha256::hex_digest() {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_DigestFinal_ex(ctx_, digest, &len);
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  out.reserve(len * 2);
  for (unsigned i = 0; i < len; ++i) {
    out.push_back(digits[digest[i] >> 4]);
    out.push_back(digits[digest[i] & 0xF]);
  }
  return out;
}

// ---- Small helpers ----

std::string errno_text(int error, const std::filesystem::path& path) {
  return std::generic_category().message(error) + " : " + path.string();
}

std::string os_error_text(int error) {
  return std::system_category().message(error) + " (os error " + std::to_string(error) + ")";
}

int Fd::close() {
  if (fd_ < 0) return 0;
  int rc = ::close(std::exchange(fd_, -1));
  return rc == 0 ? 0 : errno;
}

std::optional<std::string> decode_hex(std::string_view text) {
  if (text.size() % 2 != 0) return std::nullopt;
  std::string out;
  out.reserve(text.size() / 2);
  for (std::size_t i = 0; i < text.size(); i += 2) {
    int hi = hex_digit_value(text[i]), lo = hex_digit_value(text[i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out.push_back(static_cast<char>((hi << 4) | lo));
  }
  return out;
}

bool is_hub_path(std::string_view url) {
  if (url.empty() || url.front() != '/') return false;
  // "//host" and "/\host" name another host once appended to an origin.
  if (url.size() > 1 && (url[1] == '/' || url[1] == '\\')) return false;
  for (unsigned char c : url) {
    if (c <= 0x20 || c == 0x7F || c == '\\') return false;
  }
  return true;
}

std::string http_status_text(unsigned status) {
  if (auto text = net::status_error_text(status); !text.empty()) return text;
  if (net::reason_phrase(status).starts_with("<")) return "HTTP " + std::to_string(status);
  return "HTTP " + net::status_line_text(status);
}

}  // namespace velmora::storage
