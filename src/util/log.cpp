#include "util/log.h"

#include "util/private_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <spdlog/details/file_helper.h>
#include <spdlog/sinks/base_sink.h>
#include <spdlog/sinks/dist_sink.h>
#include <spdlog/sinks/stdout_sinks.h>

#include <mutex>
#include <string>

namespace velmora::log {

namespace {

// Logs name folders and people: the file is made, or kept, readable by this
// user only before spdlog opens it (which would create it 0644).
void make_private(const spdlog::filename_t& path) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return;
  (void)::fchmod(fd, 0600);
  ::close(fd);
}

// A file that is started anew (truncated) when the next record would take it
// past the size limit.
class TruncatingFileSink final : public spdlog::sinks::base_sink<std::mutex> {
 public:
  TruncatingFileSink(spdlog::filename_t path, std::size_t limit) : limit_(limit) {
    make_private(path);
    file_.open(path, false);
    size_ = file_.size();
  }

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override {
    spdlog::memory_buf_t formatted;
    formatter_->format(msg, formatted);
    if (size_ + formatted.size() > limit_) {
      file_.reopen(true);
      size_ = 0;
    }
    file_.write(formatted);
    size_ += formatted.size();
    file_.flush();
  }
  void flush_() override { file_.flush(); }

 private:
  spdlog::details::file_helper file_;
  std::size_t limit_;
  std::size_t size_ = 0;
};

constexpr const char* pattern = "[%Y-%m-%d][%H:%M:%S][%n][%l] %v";

struct Registry {
  std::mutex mutex;
  std::shared_ptr<spdlog::sinks::dist_sink_mt> sinks = [] {
    auto dist = std::make_shared<spdlog::sinks::dist_sink_mt>();
    auto out = std::make_shared<spdlog::sinks::stdout_sink_mt>();
    out->set_formatter(std::make_unique<spdlog::pattern_formatter>(pattern, spdlog::pattern_time_type::utc));
    dist->add_sink(out);
    return dist;
  }();
  bool files_added = false;
};

Registry& registry() {
  static Registry r;
  return r;
}

}  // namespace

void init_log_files(const std::filesystem::path& dir) {
  auto& r = registry();
  std::lock_guard lock(r.mutex);
  if (r.files_added) return;
  (void)create_private_dirs(dir);
  for (const char* name : {"velmora.log", "velmora-launcher.log"}) {
    try {
      auto sink = std::make_shared<TruncatingFileSink>((dir / name).string(), max_file_bytes);
      sink->set_formatter(std::make_unique<spdlog::pattern_formatter>(pattern, spdlog::pattern_time_type::utc));
      r.sinks->add_sink(sink);
    } catch (const spdlog::spdlog_ex& e) {
      get("velmora_launcher_lib")->warn("journal {} indisponible : {}", name, e.what());
    }
  }
  r.files_added = true;
}

std::shared_ptr<spdlog::logger> get(std::string_view target) {
  auto& r = registry();
  std::string name(target);
  std::lock_guard lock(r.mutex);
  if (auto existing = spdlog::get(name)) return existing;
  auto logger = std::make_shared<spdlog::logger>(name, r.sinks);
  logger->set_level(spdlog::level::info);
  logger->flush_on(spdlog::level::info);
  spdlog::register_logger(logger);
  return logger;
}

}  // namespace velmora::log
