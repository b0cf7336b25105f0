// A fake Ollama on 127.0.0.1 (plain HTTP) for tests: "/api/version",
// "/api/tags", DELETE "/api/delete", streamed POST "/api/pull" (progress lines,
// lines split across chunks, error lines), and every other request echoed back
// as JSON with its method, target, headers and body. Routes can be scripted and
// everything received is journaled (see devhub/script.h). Runs on a thread of
// its own; every method may be called from any other thread.
#pragma once

#include "fakes/local_service.h"

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace velmora::fakes {

class FakeOllama : public LocalServiceFake {
 public:
  // 0: any free port; tests that need Ollama's own port pass it.
  [[nodiscard]] static Result<std::unique_ptr<FakeOllama>> start(std::uint16_t port = 0);
  ~FakeOllama();

  // Readiness: "/api/version" (503 while not ready).
  void set_models(std::vector<std::string> names);
  std::vector<std::string> models() const;
  // The body of the next pulls of `model`, sent chunk by chunk exactly as given;
  // the model counts as installed afterwards when the body reports "success".
  void set_pull_chunks(const std::string& model, std::vector<std::string> chunks);
  // Pulls of `model` report some progress, then the line {"error": error}.
  void fail_pull(const std::string& model, const std::string& error);

  // The default pull body of a model: progress lines, one of them split
  // across two chunks, ending with {"status":"success"}.
  static std::vector<std::string> default_pull_chunks(const std::string& model);

 private:
  FakeOllama() = default;
  devhub::Reply handle(const devhub::Request& request);

  std::vector<std::string> models_;
  std::map<std::string, std::vector<std::string>> pull_chunks_;
};

}  // namespace velmora::fakes
