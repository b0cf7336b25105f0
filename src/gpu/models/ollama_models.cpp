/*
 * Talks to the local Ollama service over HTTP: /api/tags lists the models, a streamed /api/pull
 * fetches one and /api/delete removes one. Streamed requests are raced against the clock, so a
 * head or body that stays silent past ollama_silence_limit fails instead of hanging.
 * sync_ollama_models first lists, then deletes the unwanted models when an offer was received and
 * the card's memory is known, then pulls the missing wanted ones. It then lists again and
 * publishes the installed names that match an offered model. Pull progress goes through
 * download.show and is cleared afterwards.
 */
#include "gpu/models/models.h"
#include "gpu/models/names.h"

#include "net/http_client.h"
#include "util/clock.h"
#include "util/json.h"
#include "util/log.h"

#include <boost/asio/experimental/awaitable_operators.hpp>

#include <fmt/format.h>

#include <algorithm>

namespace velmora::gpu::models {

namespace {

using namespace boost::asio::experimental::awaitable_operators;

// Answers of the local service that are read whole are small; this only stops
// a runaway body from filling memory.
constexpr std::uint64_t max_listing_bytes = 16u << 20;

// The three overloads cover the list shapes used below; each matches through ollama_model_name, so
// "x" equals "x:latest".
bool same_as_any(std::string_view name, const std::vector<const LlmModel*>& models) {
  return std::any_of(models.begin(), models.end(), [&](const LlmModel* m) { return ollama_model_name(name, m->nom); });
}

bool same_as_any(std::string_view name, const std::vector<LlmModel>& models) {
  return std::any_of(models.begin(), models.end(), [&](const LlmModel& m) { return ollama_model_name(name, m.nom); });
}

bool same_as_any(std::string_view name, const std::vector<std::string>& names) {
  return std::any_of(names.begin(), names.end(), [&](const std::string& n) { return ollama_model_name(name, n); });
}

// A non-negative whole number, else 0.
std::uint64_t count_of(const Json& line, const char* key) {
  // Only unsigned JSON numbers count, so negative or fractional values and missing keys show as 0
  // instead of failing the pull.
  if (!line.is_object()) return 0;
  auto it = line.find(key);
  if (it == line.end() || !it->is_number_unsigned()) return 0;
  return it->get<std::uint64_t>();
}

void show(const ModelLinks& links, std::optional<Progress> progress) {
  if (links.download.show) links.download.show(std::move(progress));
}

// An injected clock makes the silence limit follow that clock; otherwise the system clock is used.
Clock& clock_of(const ModelLinks& links) { return links.download.clock ? *links.download.clock : system_clock(); }

std::string stalled_text() { return fmt::format("rien reçu d'Ollama depuis {} s", ollama_silence_limit.count()); }

// Sends the request and waits for the head, at most ollama_silence_limit.
Task<Result<net::ResponseStream>> send_watched(const ModelLinks& links, net::Request request) {
  auto sent = links.download.http->send(std::move(request));
  auto watch = clock_of(links).sleep_for(ollama_silence_limit);
  // The || operator resumes on whichever finishes first and cancels the other; index 1 means the
  // sleep finished first.
  auto answered = co_await (std::move(sent) || std::move(watch));
  if (answered.index() == 1) co_return fail(stalled_text());
  co_return std::move(std::get<0>(answered));
}

// The next piece of the body into `chunk`, waiting at most ollama_silence_limit;
// false at its end.
Task<Result<bool>> next_watched(Clock& clock, net::ResponseStream& stream, std::string& chunk) {
  // Each call starts a fresh window, so a long pull that keeps sending lines never stalls; only a
  // gap longer than the limit fails.
  auto next = stream.next_chunk_into(chunk);
  auto watch = clock.sleep_for(ollama_silence_limit);
  auto arrived = co_await (std::move(next) || std::move(watch));
  if (arrived.index() == 1) co_return fail(stalled_text());
  // Passes on the stream's own result: an error, true for a chunk, or false at the end.
  co_return std::get<0>(std::move(arrived));
}

Task<void> delete_model(const ModelLinks& links, const std::string& name) {
  net::Request request("DELETE", links.ollama_url + "/api/delete");
  net::set_json_body(request, Json{{"model", name}});
  request.max_body = max_listing_bytes;
  // The answer, its status and any failure are of no use: the final listing
  // decides. Only a silent answer must not hold the synchronisation.
  auto sent = co_await send_watched(links, std::move(request));
  if (!sent) co_return;
  std::string chunk;
  // Drains the body until it ends, fails or stalls, so the delete has finished before the next
  // step.
  for (;;) {
    auto more = co_await next_watched(clock_of(links), *sent, chunk);
    if (!more || !*more) co_return;
  }
}

}  // namespace

Task<std::vector<std::string>> ollama_installed_models(const ModelLinks& links) {
  std::vector<std::string> names;
  // Without an HTTP client the listing is empty, as on any other failure.
  if (!links.download.http) co_return names;
  net::Request request("GET", links.ollama_url + "/api/tags");
  request.timeout = tags_timeout;
  request.max_body = max_listing_bytes;
  auto answer = co_await links.download.http->fetch(std::move(request));
  if (!answer) co_return names;
  auto body = parse_json(answer->body);
  if (!body || !body->is_object()) co_return names;
  auto models = body->find("models");
  if (models == body->end() || !models->is_array()) co_return names;
  for (const auto& entry : *models) {
    // Entries that are not objects or have no string "name" are skipped.
    if (auto name = entry.is_object() ? json_string(entry, "name") : std::nullopt) names.push_back(std::move(*name));
  }
  co_return names;
}

Task<Status> pull_ollama_model(const ModelLinks& links, std::string name) {
  if (!links.download.http) co_return fail("client HTTP indisponible");
  net::Request request("POST", links.ollama_url + "/api/pull");
  net::set_json_body(request, Json{{"model", name}, {"stream", true}});
  auto sent = co_await send_watched(links, std::move(request));
  if (!sent) co_return fail(sent.error());
  net::ResponseStream stream = std::move(*sent);
  Clock& clock = clock_of(links);

  const std::string label = fmt::format("Modèle {}", name);
  std::string buffer;
  std::string chunk;
  for (;;) {
    auto more = co_await next_watched(clock, stream, chunk);
    if (!more) co_return fail(more.error());
    // An end of stream without an "error" line counts as success.
    if (!*more) co_return Status{};  // an unfinished last line is ignored
    buffer += chunk;
    std::size_t start = 0;
    // Complete lines are parsed in place. Afterwards `start` marks the first byte of any
    // unfinished line, which erase keeps for the next chunk. For example, a buffer holding
    // "{...}\n{..." parses one line and keeps "{...".
    for (std::size_t end; (end = buffer.find('\n', start)) != std::string::npos; start = end + 1) {
      auto line = parse_json(std::string_view(buffer).substr(start, end - start));
      // Lines that are not valid JSON are skipped without failing the pull.
      if (!line) continue;
      if (line->is_object()) {
        if (auto error = json_string(*line, "error")) co_return fail(std::move(*error));
      }
      // A parsed line that is not an object still shows progress, with 0 of 0.
      show(links, Progress{label, count_of(*line, "completed"), count_of(*line, "total")});
    }
    buffer.erase(0, start);
  }
}

Task<void> sync_ollama_models(ModelLinks links, std::vector<LlmModel> offered, bool offer_received,
                              std::uint64_t total_mb, std::uint64_t reserve_mb) {
  const auto wanted = fitting_llm_models(offered, total_mb, reserve_mb);
  const auto installed = co_await ollama_installed_models(links);

  // Without a reading of the card nothing fits, and deleting on that ground
  // would empty Ollama over a passing read failure.
  if (!offer_received) {
    // An empty list that no offer filled is not a wish for nothing.
    log::runtime()->info("aucune offre du hub reçue : aucun modèle supprimé");
  } else if (total_mb == 0) {
    log::runtime()->info("mémoire de la carte inconnue : aucun modèle supprimé");
  } else {
    // `installed` was read before any delete, so each installed name is judged once against
    // `wanted`.
    for (const auto& name : installed) {
      if (!same_as_any(name, wanted)) co_await delete_model(links, name);
    }
  }

  for (const LlmModel* model : wanted) {
    // Compares against the first listing, which still holds models deleted above; those were not
    // wanted, so none is pulled again.
    if (same_as_any(model->nom, installed)) continue;
    auto pulled = co_await pull_ollama_model(links, model->nom);
    // A failed pull is only logged; the final listing decides what is published.
    if (!pulled) log::runtime()->warn("téléchargement du modèle {} : {}", model->nom, pulled.error());
  }
  show(links, std::nullopt);

  // A second listing reports what Ollama holds after the deletes and pulls; if it fails, it is
  // empty and `models` becomes empty.
  auto listed = co_await ollama_installed_models(links);
  std::vector<std::string> present;
  for (auto& name : listed) {
    // Filters against all offered models, not only the fitting ones, so an offered model that was
    // not deleted stays listed.
    if (same_as_any(name, offered)) present.push_back(std::move(name));
  }
  if (links.shared) links.shared->lists.write([&](SharedModelLists& lists) { lists.models = std::move(present); });
  show(links, std::nullopt);
}

}  // namespace velmora::gpu::models
