/*
 * Every named logger writes through one shared sink, which folds runs of identical messages into a
 * count. That sink feeds standard output and, after init_log_files, two size-capped private files.
 * Each capped file keeps the first lines written after opening; when it is full, it starts again
 * from those lines and a note. Loggers are made on demand and registered with spdlog by name.
 */
#include "util/log.h"

#include "util/log_sinks.h"
#include "util/private_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <spdlog/sinks/stdout_sinks.h>

#include <mutex>
#include <string>

namespace velmora::log {

namespace {

// Logs name folders and people: the file is made, or kept, readable by this
// user only before spdlog opens it (which would create it 0644).
void make_private(const spdlog::filename_t& path) {
  // O_NOFOLLOW refuses a symbolic link at the path, and fchmod also tightens a file that already
  // existed.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return;
  (void)::fchmod(fd, 0600);
  ::close(fd);
}

}  // namespace

RepeatCollapsingSink::~RepeatCollapsingSink() {
  // Under the sink's lock, the count of repeats still pending is written before the sink goes.
  std::lock_guard lock(mutex_);
  write_repeats();
}

void RepeatCollapsingSink::sink_it_(const spdlog::details::log_msg& msg) {
  const std::string_view target(msg.logger_name.data(), msg.logger_name.size());
  const std::string_view text(msg.payload.data(), msg.payload.size());
  // Same level, logger and text within repeat_window of the last line written: counted, not
  // written. The window runs from that written line, not from the latest repeat.
  if (msg.level == last_level_ && target == last_target_ && text == last_text_ &&
      msg.time - last_written_ < repeat_window) {
    ++repeats_;
    last_repeat_ = msg.time;
    return;
  }
  // The pending count comes first. For example, five identical warnings and then another message
  // give the warning, "répété 4 fois", then the new message.
  write_repeats();
  dist_sink::sink_it_(msg);
  last_target_.assign(target);
  last_text_.assign(text);
  last_level_ = msg.level;
  last_written_ = msg.time;
}

void RepeatCollapsingSink::write_repeats() {
  if (repeats_ == 0) return;
  const std::string text = fmt::format("message précédent répété {} fois", repeats_);
  repeats_ = 0;
  dist_sink::sink_it_(spdlog::details::log_msg(last_repeat_, {}, last_target_, last_level_, text));
}

TruncatingFileSink::TruncatingFileSink(spdlog::filename_t path, std::size_t limit, std::size_t head_limit)
    : limit_(limit), head_limit_(head_limit) {
  make_private(path);
  file_.open(path, false);
  // The file is opened without truncation, so what it already holds counts toward limit_.
  size_ = file_.size();
}

void TruncatingFileSink::sink_it_(const spdlog::details::log_msg& msg) {
  spdlog::memory_buf_t formatted;
  formatter_->format(msg, formatted);
  // A line that would pass limit_ empties the file, and the saved head and a note are written back
  // before it. The head then grows no more.
  if (size_ + formatted.size() > limit_) {
    file_.reopen(true);
    size_ = 0;
    head_open_ = false;
    if (!head_.empty()) {
      spdlog::memory_buf_t kept;
      kept.append(head_.data(), head_.data() + head_.size());
      formatter_->format(spdlog::details::log_msg(msg.time, {}, "velmora_launcher_lib", spdlog::level::info,
                                                  "journal plein : ce qui suivait le démarrage est retiré"),
                         kept);
      file_.write(kept);
      size_ = kept.size();
    }
  }
  if (head_open_) {
    // The head takes each line until one would pass head_limit_, and from then on stays as it is.
    if (head_.size() + formatted.size() <= head_limit_)
      head_.append(formatted.data(), formatted.size());
    else
      head_open_ = false;
  }
  file_.write(formatted);
  size_ += formatted.size();
  file_.flush();
}

namespace {

constexpr const char* pattern = "[%Y-%m-%d][%H:%M:%S][%n][%l] %v";

struct Registry {
  std::mutex mutex;
  // All loggers share this sink, so files added later also reach loggers made earlier.
  std::shared_ptr<RepeatCollapsingSink> sinks = [] {
    auto dist = std::make_shared<RepeatCollapsingSink>();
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
  // Only the first call adds files; a later call, even with another folder, changes nothing.
  if (r.files_added) return;
  (void)create_private_dirs(dir);
  for (const char* name : {"velmora.log", "velmora-launcher.log"}) {
    try {
      auto sink = std::make_shared<TruncatingFileSink>((dir / name).string(), max_file_bytes, kept_start_bytes);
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
  // The lookup and the registration happen under one lock, so two callers asking for the same new
  // name get a single logger.
  if (auto existing = spdlog::get(name)) return existing;
  auto logger = std::make_shared<spdlog::logger>(name, r.sinks);
  logger->set_level(spdlog::level::info);
  logger->flush_on(spdlog::level::info);
  spdlog::register_logger(logger);
  return logger;
}

}  // namespace velmora::log
