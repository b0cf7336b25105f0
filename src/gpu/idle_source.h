// Which source of the session's idle time to ask first. A session's source
// does not change while it lasts, and the ones before it in the order of
// preference fail at every reading (a service that is absent, a method the
// desktop does not support: a D-Bus round trip each, every few seconds), so
// the source that answered is asked first until it fails.
#pragma once

#include <algorithm>
#include <cstdint>
#include <optional>
#include <span>

namespace velmora::gpu {

// Asks `ask(source)` for the idle seconds: first `last`, the source that
// answered the previous reading, if it is still among `sources`; when it
// fails, every other source in the order of `sources`. `last` becomes the
// source that answered, none when none did.
template <class Source, class Ask>
std::optional<std::uint64_t> ask_idle_sources(std::span<const Source> sources, std::optional<Source>& last, Ask&& ask) {
  const std::optional<Source> tried = last && std::ranges::find(sources, *last) != sources.end() ? last : std::nullopt;
  last.reset();
  if (tried) {
    if (auto seconds = ask(*tried)) {
      last = tried;
      return seconds;
    }
  }
  for (const Source& source : sources) {
    if (source == tried) continue;
    if (auto seconds = ask(source)) {
      last = source;
      return seconds;
    }
  }
  return std::nullopt;
}

}  // namespace velmora::gpu
