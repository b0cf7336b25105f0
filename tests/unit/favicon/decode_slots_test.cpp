// Decoding slots: how many decodings run at once, what a cancelled caller
// leaves behind, and that decoding never waits for the program's blocking pool.
#include "favicon/decode_slots.h"

#include <gtest/gtest.h>

#include <signal.h>

#include <boost/asio/use_future.hpp>
#include <filesystem>
#include <fstream>
#include <future>

#include "favicon/normalize.h"
#include "image_fixtures.h"
#include "support/drive.h"
#include "support/held_decoder.h"
#include "support/temp_dir.h"

namespace velmora {
namespace {

using testing::drive_until;
using testing::HeldDecoder;

class DecodeSlotsTest : public ::testing::Test {
 protected:
  ~DecodeSlotsTest() override { held->let_all_go(); }

  // A caller whose answer, once it comes, is kept in `answers`.
  void decode(std::uint8_t byte) {
    auto task = [](DecodeSlots& s, std::uint8_t b, std::vector<std::uint8_t>& out) -> Task<void> {
      auto decoding = s.normalize({b});
      auto icon = co_await std::move(decoding);
      if (icon) out.push_back(icon->front());
    };
    spawn_detached(io.get_executor(), "test", task(slots, byte, answers));
  }

  std::shared_ptr<HeldDecoder> held = [] {
    auto made = std::make_shared<HeldDecoder>();
    made->answer = [](std::span<const std::uint8_t> bytes) {
      return HeldDecoder::Icon(std::in_place, bytes.begin(), bytes.end());
    };
    return made;
  }();
  DecodeSlots slots{2, held->decode()};
  asio::io_context io;
  std::vector<std::uint8_t> answers;
};

TEST_F(DecodeSlotsTest, TwoRunAtOnceAndTheOthersWaitTheirTurn) {
  for (std::uint8_t b = 1; b <= 5; ++b) decode(b);
  ASSERT_TRUE(drive_until(io, [&] { return held->running() == 2 && slots.waiting() == 3; }));
  EXPECT_EQ(slots.running(), 2u);
  EXPECT_EQ(slots.started(), 2u);

  held->let_all_go();
  ASSERT_TRUE(drive_until(io, [&] { return answers.size() == 5; }));
  std::ranges::sort(answers);
  EXPECT_EQ(answers, (std::vector<std::uint8_t>{1, 2, 3, 4, 5}));
  EXPECT_EQ(held->most_at_once(), 2u);
  EXPECT_EQ(slots.started(), 5u);
  EXPECT_EQ(slots.running(), 0u);
}

// A caller that waited for a slot leaves no trace; one whose decoding runs
// stops waiting at once, and the decoding keeps its slot until it ends.
TEST_F(DecodeSlotsTest, ACancelledCallerAndItsSlot) {
  auto caller = [this](std::uint8_t b) {
    auto task = [](DecodeSlots& s, std::uint8_t byte) -> Task<void> {
      auto decoding = s.normalize({byte});
      (void)co_await std::move(decoding);
    };
    return spawn_abortable(io.get_executor(), "test", task(slots, b));
  };
  auto running = caller(1);
  ASSERT_TRUE(drive_until(io, [&] { return held->running() == 1; }));
  decode(2);
  auto queued = caller(3);
  ASSERT_TRUE(drive_until(io, [&] { return held->running() == 2 && slots.waiting() == 1; }));

  queued.abort();
  ASSERT_TRUE(drive_until(io, [&] { return queued.finished(); }));
  EXPECT_EQ(slots.waiting(), 0u);
  running.abort();
  ASSERT_TRUE(drive_until(io, [&] { return running.finished(); })) << "no wait for the decoding's end";
  EXPECT_EQ(slots.running(), 2u) << "the abandoned decoding still holds its slot";

  decode(4);
  ASSERT_TRUE(drive_until(io, [&] { return slots.waiting() == 1; })) << "no slot is free yet";
  held->let_all_go();
  ASSERT_TRUE(drive_until(io, [&] { return answers.size() == 2 && slots.running() == 0; }));
  EXPECT_EQ(slots.started(), 3u) << "the caller cancelled in the queue started nothing";
  EXPECT_EQ(held->most_at_once(), 2u);
}

// The real decoding child, while every thread of the blocking pool is taken.
TEST(DecodeSlots, DecodeInAChildWhileTheBlockingPoolIsBusy) {
  Runtime runtime(1, 1);
  std::promise<void> release;
  auto busy = [done = release.get_future().share()] { done.wait(); };
  asio::post(runtime.blocking_executor(), busy);
  DecodeSlots slots;
  const auto bytes = fixtures::png(fixtures::solid(16, 16, fixtures::Pixel{0, 128, 128, 255}));
  auto future = asio::co_spawn(runtime.executor(), slots.normalize(bytes), asio::use_future);
  const bool decoded = future.wait_for(std::chrono::minutes(1)) == std::future_status::ready;
  release.set_value();
  ASSERT_TRUE(decoded) << "the decoding waited for the blocking pool";
  EXPECT_EQ(future.get(), normalize_icon_png(bytes));
  runtime.stop();
}

// The slots going (the program's end) kill the children still running
// rather than wait for their deadline.
TEST(DecodeSlots, TheEndKillsTheChildren) {
  testing::TempDir dir;
  const auto program = dir.path / "decoder";
  // A decoder that would run until its deadline, ten minutes away.
  std::ofstream(program) << "#!/bin/sh\necho $$ > \"$0.$$\"\nexec sleep 600\n";
  std::filesystem::permissions(program, std::filesystem::perms::owner_all);
  auto slots = std::make_unique<DecodeSlots>(2, IconDecoder{program, {.deadline = std::chrono::minutes(10)}});
  asio::io_context io;
  int answered = 0;
  auto caller = [](DecodeSlots& s, int& answers) -> Task<void> {
    auto decoding = s.normalize({1, 2, 3});
    EXPECT_FALSE(co_await std::move(decoding));
    ++answers;
  };
  for (int i = 0; i < 2; ++i) spawn_detached(io.get_executor(), "test", caller(*slots, answered));
  const auto started = [&] {
    std::vector<pid_t> pids;
    for (const auto& entry : std::filesystem::directory_iterator(dir.path)) {
      std::ifstream written(entry.path());
      if (pid_t pid = 0; entry.path().extension() != "" && (written >> pid)) pids.push_back(pid);
    }
    return pids;
  };
  ASSERT_TRUE(drive_until(io, [&] { return started().size() == 2; }));

  auto ended = std::async(std::launch::async, [&] { slots.reset(); });
  ASSERT_EQ(ended.wait_for(std::chrono::minutes(1)), std::future_status::ready) << "the end waited for the children";
  for (const pid_t pid : started()) EXPECT_NE(::kill(pid, 0), 0) << pid << " still runs";
  ASSERT_TRUE(drive_until(io, [&] { return answered == 2; })) << "each caller has its answer: none";
}

}  // namespace
}  // namespace velmora
