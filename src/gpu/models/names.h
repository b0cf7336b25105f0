// The small rules the model synchronisations apply to names from outside:
// which Ollama names denote the same model, which hub paths may be used below
// ComfyUI's models folder, and how such a path goes into the hub's address.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace velmora::gpu::models {

// Whether two Ollama names denote the same model: a name without ":" gets
// ":latest", then the texts are compared exactly (case counts).
[[nodiscard]] bool ollama_model_name(std::string_view a, std::string_view b);

// Whether a hub path may be used below the models folder: not empty, no
// leading "/", no "\" nor ":" anywhere, no empty, "." or ".." segment.
[[nodiscard]] bool safe_relative_path(std::string_view path);

// Each "/"-separated segment percent-encoded (all but ASCII letters, digits
// and "-._~", as %XX in upper case), the segments joined by "/" again.
[[nodiscard]] std::string encode_model_path(std::string_view path);

// The model's file below `models_dir`: one path element per segment of a path
// that safe_relative_path accepts.
[[nodiscard]] std::filesystem::path model_file(const std::filesystem::path& models_dir, std::string_view path);

}  // namespace velmora::gpu::models
