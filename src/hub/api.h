// The hub's HTTP API for what the page shows on request (catalogue, account,
// notifications), authorised with the device token, and the background task
// that keeps the snapshot's unread count in step. Runtime tasks; no lock is
// held across a request.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "state/core.h"
#include "util/async.h"
#include "util/json.h"
#include "util/result.h"

namespace velmora::hub {

inline constexpr std::chrono::seconds hub_request_timeout{30};

// `method` GET or POST; `path` begins with "/". The hub's JSON on a 2xx (null
// when the body is not JSON); an error text otherwise, including when the
// body fails to arrive or exceeds `hub_answer_cap` (the HTTP client's text).
[[nodiscard]] Task<Result<Json>> hub_request(Core& core, std::string method, std::string path,
                                             std::optional<Json> body);

// Entries of the "notifications" list whose "lu" is the boolean false.
std::uint32_t count_unread(const Json& answer);

// Fetches the notifications and sets `non_lues`; any failure changes nothing.
Task<void> refresh_unread_count(std::shared_ptr<Core> core);

}  // namespace velmora::hub
