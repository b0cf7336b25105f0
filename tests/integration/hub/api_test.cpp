/*
 * Integration tests of the hub API calls against the development hub run by HubLinkTest. Each test
 * builds Core with make_core, usually sets a token, scripts the hub's replies, then drives the
 * shared io_context on the test thread until the spawned coroutine finishes. The checks read back
 * the hub's journal of received requests, the returned value or error text, and the unread count
 * in the snapshot.
 */
#include "hub/api.h"

#include <boost/asio/use_future.hpp>

#include "integration/hub/fixture.h"

namespace velmora::testing {
namespace {

using devhub::Reply;

class Api : public HubLinkTest {
 protected:
  // Spawns hub_request as a detached coroutine on io and runs the loop until its result is stored
  // in `out`. The method, path and body are moved into the call.
  Result<Json> request(std::string method, std::string path, std::optional<Json> body = std::nullopt) {
    std::optional<Result<Json>> out;
    asio::co_spawn(
        io,
        [&]() -> Task<void> {
          out = co_await hub::hub_request(*core, std::move(method), std::move(path), std::move(body));
        },
        asio::detached);
    EXPECT_TRUE(run_until([&] { return out.has_value(); }));
    return out.value_or(fail("pas de réponse"));
  }
  void refresh() {
    // Counting requests before and after the refresh proves that each refresh sends exactly one
    // request to /api/notifications, whether or not it succeeds.
    const auto before = hub->journal().requests_to("/api/notifications").size();
    bool done = false;
    asio::co_spawn(
        io,
        [&]() -> Task<void> {
          co_await hub::refresh_unread_count(core);
          done = true;
        },
        asio::detached);
    EXPECT_TRUE(run_until([&] { return done; }));
    EXPECT_EQ(hub->journal().requests_to("/api/notifications").size(), before + 1);
  }
};

// With no token set, the call fails with "non connecté" and the hub's journal stays empty, so
// nothing is sent at all.
TEST_F(Api, WithoutTokenNothingIsSent) {
  make_core();
  auto answer = request("GET", "/api/catalogue");
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error(), "non connecté");
  EXPECT_TRUE(hub->journal().requests.empty());
}

TEST_F(Api, AnswersAndFailures) {
  make_core();
  core->token.set(hub_token());
  // The reply behind the "cut body" case, with cut_after set to 5; that case expects an error with
  // any text.
  Reply cut = Reply::json(200, Json{{"applis", Json::array({1, 2, 3})}});
  cut.cut_after = 5;
  Reply bad_gateway = Reply::html("<html>proxy</html>");
  bad_gateway.status = 502;
  struct Case {
    const char* name;
    Reply reply;
    std::optional<Json> value;  // none: an error
    std::string error;          // empty: any
  };
  // Empty and non-JSON success bodies yield a JSON null. A string "erreur" from the hub becomes
  // the error text. Otherwise the error falls back to "HTTP <status> <reason>", as for the 502
  // HTML page and for the 401 whose "erreur" is a number.
  const Case cases[] = {
      {"json", Reply::json(200, Json{{"applis", Json::array()}}), Json{{"applis", Json::array()}}, ""},
      {"empty body", Reply::text(200, ""), Json(nullptr), ""},
      {"not json", Reply::text(201, "pas du json"), Json(nullptr), ""},
      {"hub's error", Reply::json(404, Json{{"erreur", "Catalogue introuvable."}}), std::nullopt,
       "Catalogue introuvable."},
      {"html error", bad_gateway, std::nullopt, "HTTP 502 Bad Gateway"},
      {"error not text", Reply::json(401, Json{{"erreur", 3}}), std::nullopt, "HTTP 401 Unauthorized"},
      {"cut body", cut, std::nullopt, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    hub->script().on("GET", "/api/catalogue", c.reply);
    auto answer = request("GET", "/api/catalogue");
    if (c.value) {
      ASSERT_TRUE(answer) << answer.error();
      EXPECT_EQ(*answer, *c.value);
    } else {
      ASSERT_FALSE(answer);
      if (!c.error.empty())
        EXPECT_EQ(answer.error(), c.error);
      else
        EXPECT_FALSE(answer.error().empty());
    }
  }
  // Among the cases is a 401, yet the stored token must still be test_token afterwards.
  EXPECT_EQ(token(), test_token) << "a 401 here logs nobody out";
  auto sent = hub->journal().requests_to("/api/catalogue");
  ASSERT_FALSE(sent.empty());
  // The token travels as a Bearer authorization header; only the first recorded request is
  // checked.
  EXPECT_EQ(sent[0].header("authorization"), std::string("Bearer ") + test_token);
}

// A hub whose answer never ends: the call fails at the cap, the transfer
// stops there (the server's writes end with the connection), and the unread
// count is left alone.
TEST_F(Api, AnEndlessAnswerFailsAtTheCap) {
  // The endless server's certificate comes from a second CA, so the fixture's client is replaced
  // by one that trusts both that CA and the hub's, before make_core hands it to Core.
  const auto ca = TestCa::create();
  EndlessServer endless(ca);
  auto client =
      net::HttpClient::create(io.get_executor(), net::ClientOptions{.extra_roots = {hub->ca_pem(), ca.ca_cert_pem}});
  ASSERT_TRUE(client) << client.error();
  http = *client;
  make_core(endless.url());
  core->token.set(DeviceToken{test_token, hub_origin(endless.url())});
  // Seeding the count with 7 lets the later check show that the capped refresh left it untouched.
  core->snapshot.write([](Snapshot& s) { s.non_lues = 7; });
  const std::string cap_text = "réponse plus longue que la limite de " + std::to_string(hub_answer_cap) + " octets";

  auto answer = request("GET", "/api/catalogue");
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error(), cap_text);
  bool refreshed = false;
  asio::co_spawn(
      io,
      [&]() -> Task<void> {
        co_await hub::refresh_unread_count(core);
        refreshed = true;
      },
      asio::detached);
  ASSERT_TRUE(run_until([&] { return refreshed; }));
  EXPECT_EQ(snapshot().non_lues, 7u);

  // One connection comes from hub_request and one from refresh_unread_count. Both must end with
  // the client gone and no transfer left in the client.
  EXPECT_EQ(endless.requests(), 2u);
  EXPECT_TRUE(run_until([&] { return endless.dropped() == 2 && http->active_transfers() == 0; }));
  // What the server got out before the client left: the cap plus what the
  // sockets' buffers hold.
  EXPECT_LT(endless.written(), 2 * (hub_answer_cap + (16u << 20)));
}

// The hub's answer sends the client to http: refused before anything goes out
// in the clear, the token or not; the plain port never sees a connection.
TEST_F(Api, ARedirectOffHttpsIsRefusedUnsent) {
  SilentServer plain;
  make_core();
  core->token.set(hub_token());
  const std::string target = "http://127.0.0.1:" + std::to_string(plain.port());
  // The 302 on the GET and the 307 on the POST both point at the silent server's plain http port.
  // Both calls must fail, the GET reaches the hub once, and that port accepts no connection.
  hub->script().on("GET", "/api/catalogue", Reply::text(302, "").with_header("Location", target + "/api/catalogue"));
  hub->script().on("POST", "/api/notifications/lu", Reply::text(307, "").with_header("Location", target + "/lu"));

  auto answer = request("GET", "/api/catalogue");
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error(), "redirection refusée (https uniquement) : http");
  EXPECT_FALSE(request("POST", "/api/notifications/lu", Json{{"ids", "tout"}}));
  EXPECT_EQ(hub->journal().requests_to("/api/catalogue").size(), 1u);
  EXPECT_EQ(plain.accepted(), 0u);
}

TEST_F(Api, PostCarriesTheIdsUnchanged) {
  make_core();
  core->token.set(hub_token());
  // A string, numbers and strings are each sent as given. The recorded body parses back equal,
  // with a JSON content type.
  for (const Json& ids : {Json("tout"), Json::array({1, 2}), Json::array({"a", "b"})}) {
    auto answer = request("POST", "/api/notifications/lu", Json{{"ids", ids}});
    ASSERT_TRUE(answer) << answer.error();
    auto last = hub->journal().requests_to("/api/notifications/lu").back();
    EXPECT_EQ(Json::parse(last.body), (Json{{"ids", ids}}));
    EXPECT_EQ(last.header("content-type"), "application/json");
  }
}

TEST_F(Api, UnreadCountFollowsTheHubAndSurvivesFailures) {
  make_core();
  core->token.set(hub_token());
  // Id 1 is unread, id 2 is read, id 3 has no "lu". The expected count of 1 shows that an entry
  // without "lu" is not counted.
  hub->set_notifications(Json::parse(R"([{"id":1,"lu":false},{"id":2,"lu":true},{"id":3}])"));
  refresh();
  EXPECT_EQ(snapshot().non_lues, 1u);
  EXPECT_FALSE(sink->named("etat").empty());

  Reply cut = Reply::json(200, Json{{"notifications", Json::array()}});
  cut.cut_after = 3;
  // A truncated body and a 500 each make the refresh fail, and the count stays at 1 after each.
  for (const Reply& failing : {cut, Reply::json(500, Json::object())}) {
    hub->script().on("GET", "/api/notifications", failing);
    refresh();
    EXPECT_EQ(snapshot().non_lues, 1u) << "a failed refresh leaves the count";
  }
  // A 200 with no notifications list sets the count to 0 rather than leaving it at 1.
  hub->script().on("GET", "/api/notifications", Reply::json(200, Json{{"autre", 1}}));
  refresh();
  EXPECT_EQ(snapshot().non_lues, 0u);
}

}  // namespace
}  // namespace velmora::testing
