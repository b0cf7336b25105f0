// The log's own sinks: no flood of one message may empty the log. A record
// repeated word for word is written once and then counted; a full file starts
// anew with the records its run wrote first. Their rules follow each
// record's own time, so that tests give them any.
#pragma once

#include <spdlog/details/file_helper.h>
#include <spdlog/sinks/base_sink.h>
#include <spdlog/sinks/dist_sink.h>

#include <chrono>
#include <cstddef>
#include <mutex>
#include <string>

namespace velmora::log {

// How long the repeats of one record are only counted: then the count is
// written and the record once more, so a steady repeat still shows.
inline constexpr std::chrono::minutes repeat_window{10};

// Hands each record to its sinks, but a record equal to the last one written
// (same target, level and text) within repeat_window: that one is counted,
// and the count written as "message précédent répété N fois" before the
// next record written, or when the sink goes.
class RepeatCollapsingSink final : public spdlog::sinks::dist_sink<std::mutex> {
 public:
  ~RepeatCollapsingSink() override;

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override;

 private:
  void write_repeats();

  std::string last_target_;
  std::string last_text_;
  spdlog::level::level_enum last_level_ = spdlog::level::off;
  spdlog::log_clock::time_point last_written_{};
  spdlog::log_clock::time_point last_repeat_{};
  std::size_t repeats_ = 0;
};

// A file started anew (truncated) when the next record would take it past
// `limit`. The records this run wrote first, up to `head_limit` bytes (how
// the program started), are written again at the top of the new file,
// followed by a line saying that what came between is gone.
class TruncatingFileSink final : public spdlog::sinks::base_sink<std::mutex> {
 public:
  TruncatingFileSink(spdlog::filename_t path, std::size_t limit, std::size_t head_limit);

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override;
  void flush_() override { file_.flush(); }

 private:
  spdlog::details::file_helper file_;
  std::size_t limit_;
  std::size_t head_limit_;
  std::size_t size_ = 0;
  std::string head_;
  bool head_open_ = true;  // until a record did not fit in it
};

}  // namespace velmora::log
