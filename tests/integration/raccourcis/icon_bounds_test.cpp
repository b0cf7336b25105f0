// What one site's icons may cost: its best candidates only, decoders two at a
// time and never on the blocking pool, a time budget per lookup, one lookup
// per origin and cookie, a pause after a lookup that found nothing, and a
// closed window's lookup ending before its next candidate. Sites list many
// icons, each held by the stand-in decoder as a costly image holds a real one.
#include "fixture.h"

#include "favicon/normalize.h"
#include "support/held_decoder.h"

#include <fmt/format.h>

#include <deque>
#include <filesystem>
#include <iterator>

namespace velmora::testing {
namespace {

using namespace std::chrono_literals;

// A lookup's answer once it came.
using Answer = std::optional<std::optional<std::vector<std::uint8_t>>>;

class IconBounds : public AppsTest {
 protected:
  IconBounds() {
    links->icon_lookups =
        std::make_shared<IconLookups>(std::make_shared<DecodeSlots>(icon_decode_slots, decoder->decode()));
    for (Site* s : {&site, &cdn, &autre, &site_other_port}) offer_many_icons(*s);
  }
  ~IconBounds() override { decoder->let_all_go(); }

  // A page of 40 SVG icons, each answered.
  static void offer_many_icons(Site& s) {
    std::string page;
    for (int i = 0; i < 40; ++i) {
      const auto path = fmt::format("/i/{}.svg", i);
      page += "<link rel=icon href=" + path + ">";
      s.script.on("GET", path, devhub::Reply::text(200, "<svg xmlns='http://www.w3.org/2000/svg'/>", "image/svg+xml"));
    }
    s.script.on("GET", "/", devhub::Reply::html(page));
  }
  static std::vector<std::string> icons_asked(const Site& s) {
    std::vector<std::string> asked;
    for (const auto& r : s.recorder.journal().requests)
      if (r.path().starts_with("/i/")) asked.push_back(r.path());
    return asked;
  }
  // A lookup of `s`'s icon whose answer lands in `answer`.
  void look_up(const Site& s, Answer& answer) {
    auto lookup = site_icon(icons(), s.origin() + "/");
    asio::co_spawn(io, std::move(lookup), [&answer](std::exception_ptr, std::optional<std::vector<std::uint8_t>> icon) {
      answer = std::move(icon);
    });
  }
  IconLookups& lookups() { return *links->icon_lookups; }

  std::shared_ptr<HeldDecoder> decoder = std::make_shared<HeldDecoder>();
};

TEST_F(IconBounds, TheBestCandidatesWithinTheBudget) {
  // Every image refused at once: the eight best, then /favicon.ico.
  decoder->let_all_go();
  EXPECT_FALSE(run(site_icon(icons(), site.origin() + "/")));
  std::vector<std::string> best;
  for (int i = 0; i < 8; ++i) best.push_back(fmt::format("/i/{}.svg", i));
  EXPECT_EQ(icons_asked(site), best);
  EXPECT_EQ(site.requests_to("/favicon.ico").size(), 1u);
  EXPECT_EQ(decoder->entered(), 8u);

  // Decoding that never ends: the lookup ends at its budget, in virtual time,
  // and asks for nothing more once its decoding is over.
  decoder->hold();
  Answer answer;
  look_up(cdn, answer);
  ASSERT_TRUE(drive([&] { return decoder->running() == 1; }));
  EXPECT_EQ(clock.next_wake_in(), icon_lookup_budget);
  clock.advance(io, icon_lookup_budget - 1ms);
  EXPECT_FALSE(answer);
  clock.advance(io, 1ms);
  ASSERT_TRUE(drive([&] { return answer.has_value(); }));
  EXPECT_FALSE(*answer);
  EXPECT_EQ(lookups().running(), 0u);
  decoder->let_all_go();
  ASSERT_TRUE(drive([&] { return lookups().slots().running() == 0; }));
  run([]() -> Task<void> { co_return; }());
  EXPECT_EQ(icons_asked(cdn).size(), 1u);
  EXPECT_EQ(decoder->entered(), 9u);

  // Running out of time says nothing of the site: it is asked again at once.
  cdn.recorder.clear();
  EXPECT_FALSE(run(site_icon(icons(), cdn.origin() + "/")));
  EXPECT_EQ(cdn.requests_to("/").size(), 1u);
}

// Four sites at once: two decoders run, the other lookups wait for a slot,
// and work posted to the blocking pool meanwhile runs at once.
TEST_F(IconBounds, TwoDecodersAtOnceBesideTheBlockingPool) {
  Answer answers[4];
  const Site* sites[] = {&site, &cdn, &autre, &site_other_port};
  for (int i = 0; i < 4; ++i) look_up(*sites[i], answers[i]);
  ASSERT_TRUE(drive([&] { return decoder->running() == 2 && lookups().slots().waiting() == 2; }));
  auto other_work = [] { return 7; };
  EXPECT_EQ(run(run_blocking(pool.get_executor(), other_work)), 7);

  decoder->let_all_go();
  ASSERT_TRUE(drive([&] { return std::ranges::all_of(answers, [](const Answer& a) { return a.has_value(); }); }));
  EXPECT_EQ(decoder->most_at_once(), 2u);
  EXPECT_EQ(decoder->entered(), 4 * icon_candidate_limit);
}

// Time spent waiting for a decoding slot is not a site's: a lookup queued
// behind a slow decoding still has its whole budget for its own.
TEST_F(IconBounds, WaitingForASlotIsNotTheSitesTime) {
  // One slot: the decodings run in turn.
  links->icon_lookups = std::make_shared<IconLookups>(std::make_shared<DecodeSlots>(1, decoder->decode()));
  decoder->answer = [](std::span<const std::uint8_t> bytes) {
    return HeldDecoder::Icon(std::in_place, bytes.begin(), bytes.end());
  };
  Answer answers[2];
  look_up(site, answers[0]);
  look_up(cdn, answers[1]);
  ASSERT_TRUE(drive([&] { return decoder->running() == 1 && lookups().slots().waiting() == 1; }));
  clock.advance(io, icon_lookup_budget - 1s);
  decoder->let_go();
  const auto answered = [&] { return std::ranges::count_if(answers, [](const Answer& a) { return a.has_value(); }); };
  ASSERT_TRUE(drive([&] { return answered() == 1 && decoder->running() == 1 && clock.sleepers() == 1; }));
  EXPECT_EQ(clock.next_wake_in(), icon_lookup_budget) << "the wait took none of its budget";
  clock.advance(io, icon_lookup_budget - 1s);
  decoder->let_go();
  ASSERT_TRUE(drive([&] { return answered() == 2; }));
  for (const auto& a : answers) EXPECT_TRUE(*a);
}

// A lookup nobody waits for any more decodes nothing, not even the icon it
// fetched before its window closed.
TEST_F(IconBounds, ALookupNobodyWantsDecodesNothingItFetched) {
  links->icon_lookups = std::make_shared<IconLookups>(std::make_shared<DecodeSlots>(1, decoder->decode()));
  decoder->answer = [](std::span<const std::uint8_t> bytes) {
    return HeldDecoder::Icon(std::in_place, bytes.begin(), bytes.end());
  };
  Answer busy, unwanted;
  look_up(cdn, busy);
  ASSERT_TRUE(drive([&] { return decoder->running() == 1; }));
  auto window = std::make_shared<int>(0);
  auto for_window = icons();
  for_window.owner = std::weak_ptr<const void>(window);
  asio::co_spawn(
      io, fetch_site_icon(std::move(for_window), *parse_web_url(site.origin() + "/"), std::nullopt),
      [&](std::exception_ptr, std::optional<std::vector<std::uint8_t>> icon) { unwanted = std::move(icon); });
  ASSERT_TRUE(drive([&] { return lookups().slots().waiting() == 1; })) << "its icon fetched, it waits for the slot";
  window.reset();
  decoder->let_all_go();
  ASSERT_TRUE(drive([&] { return busy && unwanted && lookups().running() == 0; }));
  EXPECT_TRUE(*busy);
  EXPECT_FALSE(*unwanted);
  EXPECT_EQ(decoder->entered(), 1u);
  EXPECT_EQ(icons_asked(site).size(), 1u);
}

// Callers of one origin share a lookup when their cookies agree, and only
// then: the signed-in icon reaches the cookie's callers alone.
TEST_F(IconBounds, OneLookupPerOriginAndCookie) {
  decoder->answer = [](std::span<const std::uint8_t> bytes) {
    return normalize_icon_png(std::vector<std::uint8_t>(bytes.begin(), bytes.end()));
  };
  site.script.on("GET", "/", [](const devhub::Request& r) {
    return devhub::Reply::html(r.header("Cookie") ? "<link rel=icon href=/signe.png>"
                                                  : "<link rel=icon href=/anonyme.png>");
  });
  site.script.on("GET", "/signe.png", png_reply(200));
  site.script.on("GET", "/anonyme.png", png_reply(10));
  const auto page = *parse_web_url(site.origin() + "/");
  Answer anonymous[3], signed_in[2];
  auto fetch = [&](std::optional<std::string> cookie, Answer& answer) {
    asio::co_spawn(io, fetch_site_icon(icons(), page, std::move(cookie)),
                   [&answer](std::exception_ptr, std::optional<std::vector<std::uint8_t>> icon) { answer = icon; });
  };
  fetch(std::nullopt, anonymous[0]);
  fetch(std::string(), anonymous[1]);
  fetch("session=1", signed_in[0]);
  fetch("session=1", signed_in[1]);
  look_up(site, anonymous[2]);
  ASSERT_TRUE(drive([&] { return decoder->running() == 2 && lookups().waiting() == 5; }));
  EXPECT_EQ(lookups().running(), 2u);
  decoder->let_all_go();
  ASSERT_TRUE(drive([&] {
    return std::ranges::all_of(anonymous, [](const Answer& a) { return a.has_value(); }) &&
           std::ranges::all_of(signed_in, [](const Answer& a) { return a.has_value(); });
  }));

  const auto plain = normalize_icon_png(png_of(10));
  const auto signed_icon = normalize_icon_png(png_of(200));
  for (const auto& a : anonymous) EXPECT_EQ(*a, plain);
  for (const auto& a : signed_in) EXPECT_EQ(*a, signed_icon);
  const auto pages = site.requests_to("/");
  ASSERT_EQ(pages.size(), 2u);
  EXPECT_NE(pages[0].header("Cookie").has_value(), pages[1].header("Cookie").has_value());
  EXPECT_EQ(decoder->entered(), 2u);
}

// A lookup that found nothing is not made again for a while, for its origin
// and cookie only.
TEST_F(IconBounds, AnOriginThatFoundNothingRestsAWhile) {
  decoder->let_all_go();
  autre.script.clear();
  const std::string url = autre.origin() + "/";
  EXPECT_FALSE(run(site_icon(icons(), url)));
  EXPECT_EQ(autre.request_count(), 2u) << "the page and /favicon.ico";
  clock.advance(io, icon_retry_after - 1s);
  EXPECT_FALSE(run(site_icon(icons(), url)));
  EXPECT_FALSE(run(fetch_site_icon(icons(), *parse_web_url(url), std::string())));
  EXPECT_EQ(autre.request_count(), 2u);
  EXPECT_FALSE(run(fetch_site_icon(icons(), *parse_web_url(url), std::string("session=1"))));
  EXPECT_EQ(autre.request_count(), 4u) << "another cookie is another lookup";
  clock.advance(io, 1s);
  EXPECT_FALSE(run(site_icon(icons(), url)));
  EXPECT_EQ(autre.request_count(), 6u) << "asked again once the pause is over";
}

// The window's late lookup goes on while the window is open, and stops before
// its next candidate once the window is closed.
TEST_F(IconBounds, AClosedWindowsLookupStopsAtItsNextCandidate) {
  std::optional<Status> opened;
  asio::co_spawn(io, raccourcis::open_app(links, {{"id", "lourd"}, {"type", "web"}, {"url", site.origin() + "/"}}),
                 [&](std::exception_ptr, Status s) { opened = s; });
  ASSERT_TRUE(drive([&] { return decoder->running() == 1; }));
  clock.advance(io, links->icon_wait);
  ASSERT_TRUE(drive([&] { return opened.has_value(); }));
  ASSERT_TRUE(*opened);
  EXPECT_FALSE(desktop->window("app-lourd")->options.icon);
  // The opening's caller was given up; the window's late lookup joined the same lookup.
  ASSERT_TRUE(drive([&] { return lookups().waiting() == 1; }));
  EXPECT_EQ(lookups().running(), 1u);

  decoder->let_go();
  ASSERT_TRUE(drive([&] { return decoder->entered() == 2; })) << "the open window still wants its icon";
  ASSERT_TRUE(desktop->close_window("app-lourd"));
  decoder->let_all_go();
  ASSERT_TRUE(drive([&] { return lookups().running() == 0 && lookups().waiting() == 0; }));
  run([]() -> Task<void> { co_return; }());
  EXPECT_EQ(icons_asked(site).size(), 2u);
  EXPECT_EQ(decoder->entered(), 2u);
  EXPECT_TRUE(std::ranges::none_of(desktop->calls_snapshot(),
                                   [](const std::string& c) { return c.starts_with("set_window_icon"); }));
  EXPECT_FALSE(std::filesystem::exists(cache_file(site.origin() + "/")));

  // Given up is not a failure: the next caller asks the site again.
  site.recorder.clear();
  Answer answer;
  look_up(site, answer);
  ASSERT_TRUE(drive([&] { return answer.has_value(); }));
  EXPECT_EQ(site.requests_to("/").size(), 1u);
}

// Hundreds of sites looked up at once (a catalogue's tiles): a few lookups
// fetch or decode at a time and the others wait holding nothing.
class ManyOrigins : public ::testing::Test {
 protected:
  ManyOrigins() {
    server.script.on("GET", "/", [](const devhub::Request& r) {
      const bool legitimate = r.header("Host").value_or("").starts_with("legitime.");
      return devhub::Reply::html(legitimate ? "<link rel=icon href=/legitime.png>"
                                            : "<link rel=icon href=/lourde.png>");
    });
    server.script.on("GET", "/lourde.png", png_reply(10));
    server.script.on("GET", "/legitime.png", png_reply(200));
    // The stand-in's icon is the bytes it was given.
    decoder->answer = [](std::span<const std::uint8_t> bytes) {
      return HeldDecoder::Icon(std::in_place, bytes.begin(), bytes.end());
    };
  }
  ~ManyOrigins() override {
    decoder->let_all_go();
    drive([this] { return lookups->slots().running() == 0; });
  }

  std::string origin(const std::string& name) const {
    return "https://" + name + ".icones.test:" + std::to_string(server.server->port());
  }
  void make_client(std::size_t origins) {
    net::ClientOptions options;
    options.extra_roots = {ca.ca_cert_pem};
    // Idle connections kept for reuse have a bound of their own, tested with
    // the client: here as few as the searches, so that what is counted below
    // is the searches' own.
    options.max_kept_connections = static_cast<long>(icon_lookups_at_once);
    const std::string port = std::to_string(server.server->port());
    for (std::size_t i = 0; i < origins; ++i)
      options.resolve.push_back(fmt::format("o{}.icones.test:{}:127.0.0.1", i, port));
    options.resolve.push_back("legitime.icones.test:" + port + ":127.0.0.1");
    auto made = net::HttpClient::create(io.get_executor(), options);
    ASSERT_TRUE(made) << made.error();
    http = *made;
  }
  void look_up(const std::string& name, Answer& answer) {
    SiteIconLinks links;
    links.http = http;
    links.local_dir = dir.path;
    links.lookups = lookups;
    links.clock = &clock;
    auto lookup = fetch_site_icon(std::move(links), *parse_web_url(origin(name) + "/"), std::nullopt);
    asio::co_spawn(io, std::move(lookup), [&answer](std::exception_ptr, std::optional<std::vector<std::uint8_t>> icon) {
      answer = std::move(icon);
    });
  }
  bool drive(const std::function<bool()>& until) { return drive_until(io, until, std::chrono::minutes(2)); }

  static std::size_t open_descriptors() {
    return static_cast<std::size_t>(std::distance(std::filesystem::directory_iterator("/proc/self/fd"), {}));
  }

  TestCa ca = TestCa::create({"*.icones.test"}, {"127.0.0.1"});
  ScriptedHttpsServer server{
      devhub::TlsIdentity{ca.ca_cert_pem, ca.server_cert_pem + ca.ca_cert_pem, ca.server_key_pem}};
  TempDir dir;
  // Outlives the lookups' tasks.
  std::deque<Answer> answers;
  ManualClock clock;
  asio::io_context io;
  std::shared_ptr<net::HttpClient> http;
  std::shared_ptr<HeldDecoder> decoder = std::make_shared<HeldDecoder>();
  std::shared_ptr<IconLookups> lookups =
      std::make_shared<IconLookups>(std::make_shared<DecodeSlots>(icon_decode_slots, decoder->decode()));
};

TEST_F(ManyOrigins, EverySiteGetsItsIconFewAtATime) {
  for (const std::size_t heavy : {100u, 900u}) {
    SCOPED_TRACE(heavy);
    make_client(heavy);
    const std::size_t descriptors_before = open_descriptors();
    // The legitimate site comes last, behind every heavy one.
    answers.assign(heavy + 1, Answer());
    for (std::size_t i = 0; i < heavy; ++i) look_up(fmt::format("o{}", i), answers[i]);
    look_up("legitime", answers[heavy]);

    const auto all_answered = [&] {
      return std::ranges::all_of(answers, [](const Answer& a) { return a.has_value(); });
    };
    std::size_t most_in_flight = 0, most_transfers = 0, most_descriptors = 0;
    ASSERT_TRUE(drive([&] {
      most_in_flight = std::max(most_in_flight, lookups->in_flight());
      most_transfers = std::max(most_transfers, http->active_transfers());
      most_descriptors = std::max(most_descriptors, open_descriptors());
      // Each decoding ends once the test has seen it start.
      decoder->let_go(decoder->running());
      return all_answered();
    })) << lookups->in_flight()
        << " searching, " << std::ranges::count_if(answers, [](const Answer& a) { return a.has_value(); })
        << " answered";

    EXPECT_EQ(most_in_flight, icon_lookups_at_once);
    EXPECT_LE(most_transfers, icon_lookups_at_once);
    // Each search's connection, on both ends (the server is in this process),
    // and the connections the client keeps for reuse: not one per site.
    EXPECT_LE(most_descriptors, descriptors_before + 16 * icon_lookups_at_once);
    EXPECT_EQ(decoder->most_at_once(), icon_decode_slots);
    for (std::size_t i = 0; i < heavy; ++i) ASSERT_EQ(*answers[i], png_of(10)) << "site " << i;
    EXPECT_EQ(*answers[heavy], png_of(200));
    EXPECT_EQ(lookups->running(), 0u);
    http.reset();
  }
}

}  // namespace
}  // namespace velmora::testing
