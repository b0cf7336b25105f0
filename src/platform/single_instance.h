// One running program per user: the first launch owns a Unix socket in the
// user's runtime folder; a later launch hands its arguments over that socket
// and ends. Both sides check that the peer runs as the same user.
#pragma once

#include "util/async.h"
#include "util/clock.h"
#include "util/result.h"

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

namespace velmora::platform {

class SingleInstance {
 public:
  using ArgsHandler = std::function<void(std::vector<std::string> args)>;

  struct Outcome {
    // Null when another instance took the arguments; this process should end.
    std::unique_ptr<SingleInstance> primary;
  };

  // Takes the socket at `socket_path`, or forwards `args` to the instance
  // that holds it.
  static Result<Outcome> acquire(const std::filesystem::path& socket_path, const std::vector<std::string>& args);

  ~SingleInstance();
  SingleInstance(const SingleInstance&) = delete;
  SingleInstance& operator=(const SingleInstance&) = delete;

  // Serves later launches on `ex` until this object is destroyed: every
  // accepted peer of our own user is read by a task of its own, and a
  // complete argument list within `peer_deadline` (in all, however the peer
  // trickles its bytes) gives one call of `handler`, on a thread of `ex`.
  // A slow or silent peer delays nobody else. `clock` must outlive the
  // tasks (the process's clock, or a test's ManualClock).
  void serve(Executor ex, Clock& clock, ArgsHandler handler, Duration peer_deadline = std::chrono::seconds(2));

 private:
  SingleInstance(int fd, std::filesystem::path path) : fd_(fd), path_(std::move(path)) {}
  int fd_;
  std::filesystem::path path_;
  AbortHandle accept_loop_;
};

// "$XDG_RUNTIME_DIR/<app_id>.sock", or the same name in the user's cache
// folder when there is no runtime folder.
std::filesystem::path single_instance_socket_path(const std::string& app_id);

// Wire form of an argument list, shared by both sides (and the tests).
std::string encode_args(const std::vector<std::string>& args);
Result<std::vector<std::string>> decode_args(std::string_view data);

}  // namespace velmora::platform
