// One running program per user: the first launch owns a Unix socket in the
// user's runtime folder; a later launch hands its arguments over that socket
// and ends. Both sides check that the peer runs as the same user.
#pragma once

#include "util/result.h"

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

  // The listening socket, to watch for readability on the main loop.
  [[nodiscard]] int fd() const { return fd_; }
  // Serves every waiting connection: each accepted peer of our own user
  // gives one call of `handler` with its arguments. Never blocks for long
  // (a peer that stalls is dropped after one second).
  void accept_pending(const ArgsHandler& handler);

 private:
  SingleInstance(int fd, std::filesystem::path path) : fd_(fd), path_(std::move(path)) {}
  int fd_;
  std::filesystem::path path_;
};

// "$XDG_RUNTIME_DIR/<app_id>.sock", or the same name in the user's cache
// folder when there is no runtime folder.
std::filesystem::path single_instance_socket_path(const std::string& app_id);

// Wire form of an argument list, shared by both sides (and the tests).
std::string encode_args(const std::vector<std::string>& args);
Result<std::vector<std::string>> decode_args(std::string_view data);

}  // namespace velmora::platform
