#include "fixture.h"

using namespace velmora;
using namespace velmora::storage;
using namespace velmora::storage::testing;

namespace {

const std::string H = std::string(64, 'a');
const std::string BLOB = "repo/data/" + H;
const std::string HUB = "https://hub.example";

int files_under(const fs::path& dir) {
  int n = 0;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(dir, ec); !ec && it != fs::recursive_directory_iterator(); ++it)
    if (!it->is_directory()) ++n;
  return n;
}

class StorageRequestTest : public StorageTest {
 protected:
  void SetUp() override {
    core->current_settings.write([](Settings& s) { s.hub_url = HUB; });
    enable();
    log_in();
  }
  fs::path blob_file(const std::string& name = BLOB) const { return *blob_path(store(), name); }
  Json fetch(const std::string& body, Json extra = Json::object(), const std::string& name = BLOB) {
    Json m = {{"t", "fetch"}, {"blob", name}, {"url", "/api/blobs/" + name}, {"size", body.size()},
              {"sha256", sha256_hex(body)}};
    if (extra.is_object()) m.update(extra);
    return m;
  }
  void serve(const std::string& name, FakeAnswer answer) {
    http->answers[HUB + "/api/blobs/" + name].push_back(std::move(answer));
  }
  void serve(const std::string& name, const std::string& body) { serve(name, FakeAnswer{200, {body}, {}, {}}); }
  // The last "stored" reply, and the messages after it.
  Json only_reply(const std::string& kind) {
    auto messages = sent();
    std::vector<Json> replies;
    for (auto& m : messages)
      if (m["t"] == kind) replies.push_back(m);
    EXPECT_EQ(replies.size(), 1u) << dump_compact(Json(messages));
    return replies.empty() ? Json() : replies[0];
  }
  std::string erreur() { return status().erreur; }
};

TEST_F(StorageRequestTest, FetchStoresTheBodyCountsItAndReportsTheStatus) {
  serve(BLOB, FakeAnswer{200, {"hello ", "world"}, {}, {}});
  request(fetch("hello world"));
  EXPECT_EQ(read_file(blob_file()), "hello world");
  EXPECT_FALSE(fs::exists(blob_file().string() + ".part"));
  auto messages = sent();
  ASSERT_EQ(kinds(messages), (std::vector<std::string>{"stored", "storage"}));
  EXPECT_EQ(dump_compact(messages[0]), R"({"blob":")" + BLOB + R"(","ok":true,"t":"stored"})");
  EXPECT_EQ(messages[1]["used"], 11);
  EXPECT_EQ(messages[1]["count"], 1);
  ASSERT_EQ(http->requests.size(), 1u);
  EXPECT_EQ(http->requests[0].url, HUB + "/api/blobs/" + BLOB);
  EXPECT_EQ(http->requests[0].authorization, "Bearer vlm_jeton");
  EXPECT_EQ(erreur(), "");
}

TEST_F(StorageRequestTest, FetchOverAnExistingBlobReplacesItAndItsSize) {
  write_file(blob_file(), "old content, 21 bytes");
  storage->counters.replace(21 + 100, 2);
  serve(BLOB, "new");
  request(fetch("new"));
  EXPECT_EQ(read_file(blob_file()), "new");
  EXPECT_EQ(storage->counters.used(), 103u);
  EXPECT_EQ(storage->counters.count(), 2u);
}

TEST_F(StorageRequestTest, FetchWithoutAChecksumStoresTheBodyAsItComes) {
  serve(BLOB, "anything");
  serve("r/config/config", "cfg");
  request(fetch("anything", {{"sha256", ""}}));
  request({{"t", "fetch"}, {"blob", "r/config/config"}, {"url", "/api/blobs/r/config/config"}});  // no size, no sha256
  EXPECT_EQ(read_file(blob_file()), "anything");
  EXPECT_EQ(read_file(blob_file("r/config/config")), "cfg");
  EXPECT_EQ(storage->counters.count(), 2u);
}

TEST_F(StorageRequestTest, FetchFailuresReplyWithTheirTextAndLeaveNothingBehind) {
  struct Case {
    std::string label;
    std::function<void()> prepare;
    Json message;
    std::string error;
    bool hub_asked;
  };
  const std::string body = "blob body";
  std::string upper = sha256_hex(body);
  for (auto& c : upper) c = static_cast<char>(std::toupper(c));
  const std::vector<Case> cases = {
      {"storage off", [&] { set_storage(false, chosen().string()); }, fetch(body), "sauvegarde désactivée sur ce PC", false},
      {"refused name", [] {}, fetch(body, {}, "repo/data/xyz"), "nom de fichier refusé", false},
      {"refused name before token", [&] { core->token.set(std::nullopt); }, fetch(body, {}, "Repo/data/" + H),
       "nom de fichier refusé", false},
      {"no token", [&] { core->token.set(std::nullopt); }, fetch(body), "non connecté", false},
      {"too big", [&] { free_bytes = 5'000'000'000ULL + body.size() - 1; }, fetch(body), "plus assez de place", false},
      {"hostile url", [] {}, fetch(body, {{"url", ".evil.example/x"}}), "adresse de transfert refusée", false},
      {"other host", [] {}, fetch(body, {{"url", "//evil.example/x"}}), "adresse de transfert refusée", false},
      {"backslash", [] {}, fetch(body, {{"url", "/\\evil.example/x"}}), "adresse de transfert refusée", false},
      {"no url", [] {}, fetch(body, {{"url", nullptr}}), "adresse de transfert refusée", false},
      {"404", [&] { serve(BLOB, FakeAnswer{404, {"missing"}, {}, {}}); }, fetch(body), "HTTP status client error (404 Not Found)", true},
      {"503", [&] { serve(BLOB, FakeAnswer{503, {}, {}, {}}); }, fetch(body), "HTTP status server error (503 Service Unavailable)", true},
      {"not 2xx", [&] { serve(BLOB, FakeAnswer{304, {}, {}, {}}); }, fetch(body), "HTTP 304 Not Modified", true},
      {"send error", [&] { serve(BLOB, FakeAnswer{200, {}, {}, "Couldn't connect to server"}); }, fetch(body),
       "Couldn't connect to server", true},
      {"upper-case digest", [&] { serve(BLOB, body); }, fetch(body, {{"sha256", upper}}), "empreinte incorrecte", true},
      {"other body", [&] { serve(BLOB, "another body"); }, fetch(body), "empreinte incorrecte", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    set_storage(true, chosen().string());
    log_in();
    free_bytes = 100'000'000'000ULL;
    http->requests.clear();
    fs::remove_all(store());
    core->snapshot.write([](Snapshot& s) { s.stockage.erreur.clear(); });
    c.prepare();
    request(c.message);
    auto reply = only_reply("stored");
    EXPECT_EQ(reply, (Json{{"t", "stored"}, {"blob", c.message["blob"]}, {"ok", false}, {"msg", c.error}}));
    EXPECT_EQ(erreur(), c.error);
    EXPECT_EQ(http->requests.empty(), !c.hub_asked);
    // No blob and no ".part"; unless a body came, not even the blob's folders.
    EXPECT_EQ(files_under(store()), 0);
    if (c.error != "empreinte incorrecte") {
      EXPECT_FALSE(fs::exists(store() / "repo"));
    }
    EXPECT_EQ(storage->counters.count(), 0u);
  }
}

TEST_F(StorageRequestTest, SizeEqualToTheRoomPassesAndOddSizesCountAsZero) {
  free_bytes = 5'000'000'010ULL;  // room 10
  for (Json size : {Json(10), Json(-5), Json(3.5), Json(1e3), Json("100000"), Json(nullptr)}) {
    serve(BLOB, "x");
    request(fetch("x", {{"size", size}}));
    EXPECT_EQ(only_reply("stored")["ok"], true) << size;
  }
  serve(BLOB, "x");
  auto too_big = fetch("x", {{"size", 11}});
  request(too_big);
  EXPECT_EQ(only_reply("stored")["msg"], "plus assez de place") << too_big;
}

TEST_F(StorageRequestTest, ABrokenBodyOrAFullDiskFailsAndTheNextScanClearsThePart) {
  const auto part = blob_file().string() + ".part";
  struct Case {
    std::string label;
    std::function<void()> prepare;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"body cut", [&] { serve(BLOB, FakeAnswer{200, {"half"}, "Transferred a partial file", {}}); },
       "Transferred a partial file"},
      {"disk full",
       [&] {
         serve(BLOB, "more than nothing");
         fs::create_directories(blob_file().parent_path());
         fs::create_symlink("/dev/full", part);  // every write fails with ENOSPC
       },
       "No space left on device : " + part},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    fs::remove_all(store());
    c.prepare();
    request(fetch("more than nothing"));
    EXPECT_EQ(only_reply("stored")["msg"], c.error);
    EXPECT_FALSE(fs::exists(blob_file()));
    EXPECT_EQ(storage->counters.count(), 0u);
    run(send_inventory(*storage));
    EXPECT_FALSE(fs::exists(fs::symlink_status(part)));
    auto messages = sent();
    ASSERT_EQ(kinds(messages), (std::vector<std::string>{"storage", "inventory"}));
    EXPECT_EQ(messages[1]["blobs"], Json::array());
  }
}

TEST_F(StorageRequestTest, TwoFetchesOfOneBlobStoreOneWholeBody) {
  // Bodies of several buffers each, so that unserialised writers would interleave in one ".part".
  const std::string a(3 * io_buffer_size, 'a'), b(3 * io_buffer_size, 'b');
  auto chunks = [](const std::string& s) {
    return std::vector<std::string>{s.substr(0, io_buffer_size), s.substr(io_buffer_size, io_buffer_size),
                                    s.substr(2 * io_buffer_size)};
  };
  serve(BLOB, FakeAnswer{200, chunks(a), {}, {}});
  serve(BLOB, FakeAnswer{200, chunks(b), {}, {}});
  spawn_storage_request(storage, fetch(a, {{"sha256", ""}}));
  spawn_storage_request(storage, fetch(b, {{"sha256", ""}}));
  settle();
  const auto stored = read_file(blob_file());
  EXPECT_TRUE(stored == a || stored == b) << "interleaved content";
  EXPECT_EQ(http->most_reading, 1);
  auto messages = sent();
  EXPECT_EQ(std::count_if(messages.begin(), messages.end(), [](auto& m) { return m["t"] == "stored" && m["ok"] == true; }), 2);
  EXPECT_EQ(storage->counters.count(), 1u);
  EXPECT_EQ(storage->counters.used(), stored.size());
  EXPECT_EQ(storage->blob_locks().entries(), 0u);
}

TEST_F(StorageRequestTest, ProveHashesTheChallengeThenTheFile) {
  const std::string content = "contenu du blob";
  write_file(blob_file(), content);
  struct Case {
    std::string nonce;
    std::string challenge;
  };
  const std::vector<Case> cases = {
      {"", ""},
      {"00ff10", std::string("\x00\xff\x10", 3)},
      {"00FF10", std::string("\x00\xff\x10", 3)},
      {"00Ff10", std::string("\x00\xff\x10", 3)},
      {"abc", ""},       // odd length: no challenge
      {"zz00", ""},      // not hexadecimal
      {"0x1f", ""},
  };
  core->token.set(std::nullopt);  // a proof needs no login
  for (const auto& c : cases) {
    request({{"t", "prove"}, {"blob", BLOB}, {"nonce", c.nonce}});
    EXPECT_EQ(only_reply("proof"), (Json{{"t", "proof"}, {"blob", BLOB}, {"nonce", c.nonce},
                                         {"hash", sha256_hex(c.challenge + content)}}))
        << c.nonce;
  }
}

TEST_F(StorageRequestTest, FailedProofsAndUploadsAnswerNothingButShowTheError) {
  struct Case {
    Json message;
    std::string error;
  };
  const std::vector<Case> cases = {
      {{{"t", "prove"}, {"blob", BLOB}, {"nonce", "00"}}, "No such file or directory : " + blob_file().string()},
      {{{"t", "prove"}, {"blob", "bad"}}, "nom refusé"},
      {{{"t", "upload"}, {"blob", BLOB}, {"url", "/up"}}, "fichier absent"},
      {{{"t", "upload"}, {"blob", "repo/data/" + H + "/"}, {"url", "/up"}}, "nom refusé"},
  };
  for (const auto& c : cases) {
    request(c.message);
    EXPECT_TRUE(sent().empty()) << c.message;
    EXPECT_EQ(erreur(), c.error);
  }
  set_storage(false, chosen().string());
  request({{"t", "upload"}, {"blob", BLOB}, {"url", "/up"}});
  EXPECT_EQ(erreur(), "sauvegarde désactivée");
  EXPECT_TRUE(http->requests.empty());
}

TEST_F(StorageRequestTest, UploadStreamsTheFileWithItsLength) {
  std::string content(2 * io_buffer_size + 123, '\0');
  for (std::size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>(i * 7);
  write_file(blob_file(), content);
  request({{"t", "upload"}, {"blob", BLOB}, {"url", "/api/blobs/" + BLOB}});
  ASSERT_EQ(http->requests.size(), 1u);
  const auto& r = http->requests[0];
  EXPECT_EQ(r.method, "POST");
  EXPECT_EQ(r.url, HUB + "/api/blobs/" + BLOB);
  EXPECT_EQ(r.authorization, "Bearer vlm_jeton");
  EXPECT_EQ(r.length, content.size());
  EXPECT_TRUE(r.body == content);
  EXPECT_TRUE(sent().empty());  // no reply, no status
  EXPECT_EQ(erreur(), "");

  for (auto [url, error] : std::vector<std::pair<std::string, std::string>>{
           {".evil.example/x", "adresse de transfert refusée"}, {"/api/blobs/x", "HTTP status server error (500 Internal Server Error)"}}) {
    http->requests.clear();
    http->post_status = 500;
    request({{"t", "upload"}, {"blob", BLOB}, {"url", url}});
    EXPECT_EQ(erreur(), error);
  }
  http->requests.clear();
  core->token.set(std::nullopt);
  request({{"t", "upload"}, {"blob", BLOB}, {"url", "/api/blobs/x"}});
  EXPECT_EQ(erreur(), "non connecté");
  EXPECT_TRUE(http->requests.empty());
}

TEST_F(StorageRequestTest, DeleteAnswersEvenWhenThereIsNothingToRemove) {
  write_file(blob_file(), "12345");
  storage->counters.replace(5, 0);  // the count is already 0: it stays there
  request({{"t", "delete"}, {"blob", BLOB}});
  EXPECT_FALSE(fs::exists(blob_file()));
  auto messages = sent();
  ASSERT_EQ(kinds(messages), (std::vector<std::string>{"deleted", "storage"}));
  EXPECT_EQ(dump_compact(messages[0]), R"({"blob":")" + BLOB + R"(","t":"deleted"})");
  EXPECT_EQ(storage->counters.used(), 0u);
  EXPECT_EQ(storage->counters.count(), 0u);

  storage->counters.replace(50, 5);
  core->token.set(std::nullopt);
  for (auto [on, name] : std::vector<std::pair<bool, std::string>>{{true, BLOB}, {true, "../x/y"}, {false, BLOB}}) {
    set_storage(on, chosen().string());
    request({{"t", "delete"}, {"blob", name}});
    EXPECT_EQ(kinds(sent()), (std::vector<std::string>{"deleted", "storage"})) << name;
  }
  EXPECT_EQ(storage->counters.used(), 50u);
  EXPECT_EQ(storage->counters.count(), 5u);
  EXPECT_EQ(erreur(), "");
}

TEST_F(StorageRequestTest, ALaterSuccessKeepsTheLastErrorAndUnknownKindsDoNothing) {
  request({{"t", "prove"}, {"blob", "x"}});
  EXPECT_EQ(erreur(), "nom refusé");
  write_file(blob_file(), "z");
  request({{"t", "prove"}, {"blob", BLOB}, {"nonce", ""}});
  EXPECT_EQ(only_reply("proof")["blob"], BLOB);
  EXPECT_EQ(erreur(), "nom refusé");

  request({{"t", "list"}, {"blob", BLOB}});
  request({{"blob", BLOB}});
  EXPECT_TRUE(sent().empty());
  EXPECT_EQ(erreur(), "nom refusé");
}

}  // namespace
