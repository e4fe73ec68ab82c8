// The close owner's ordering against a connection whose close frame takes a while, and the
// pending bound's counting, also from many threads at once.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "src/websocket/internal.hpp"

namespace realtime::websocket {
namespace {

using namespace std::chrono_literals;

// Records what the owner does to the connection; writing a close frame takes `closeWrite`.
class RecordingConnection final : public wsproto::Connection {
 public:
  RecordingConnection(asio::io_context& ioc, std::vector<std::string>& events, std::chrono::milliseconds closeWrite)
      : ex_(ioc.get_executor()), events_(events), closeWrite_(closeWrite) {}

  asio::awaitable<Result<wsproto::Message>> ReadMessage() override { co_return Error{"not read here"}; }
  asio::awaitable<Status> WriteText(std::string) override { co_return Status::Ok(); }
  asio::awaitable<void> WriteClose(uint16_t code) override {
    events_.push_back("close frame " + std::to_string(code));
    asio::steady_timer t(ex_, closeWrite_);
    co_await t.async_wait(asio::use_awaitable);
    events_.push_back("close frame written");
  }
  asio::awaitable<void> WaitPeerGone() override { co_return; }
  void SetReadLimit(uint64_t) override {}
  std::string RemoteAddress() const override { return "192.0.2.1:1"; }
  void Close() override { events_.push_back("network closed"); }
  asio::any_io_executor get_executor() const override { return ex_; }

 private:
  asio::any_io_executor ex_;
  std::vector<std::string>& events_;
  std::chrono::milliseconds closeWrite_;
};

struct CloseFixture : ::testing::Test {
  asio::io_context ioc;
  std::vector<std::string> events;
  std::shared_ptr<CloseOwner> owner(std::chrono::milliseconds closeWrite) {
    return std::make_shared<CloseOwner>(std::make_shared<RecordingConnection>(ioc, events, closeWrite));
  }
  void finishAfter(std::shared_ptr<CloseOwner> o, std::chrono::milliseconds delay) {
    asio::co_spawn(
        ioc,
        [](std::shared_ptr<CloseOwner> o, asio::any_io_executor ex, std::chrono::milliseconds d,
           std::vector<std::string>& events) -> asio::awaitable<void> {
          asio::steady_timer t(ex, d);
          co_await t.async_wait(asio::use_awaitable);
          events.push_back("clean-up");
          co_await o->Finish();
        }(o, ioc.get_executor(), delay, events),
        asio::detached);
  }
};

TEST_F(CloseFixture, FirstRequestDecidesAndOneFrameGoesOut) {
  auto o = owner(0ms);
  // A live view lost Redis, then a second live view and the read loop ask too.
  EXPECT_TRUE(o->Request(kCloseInternalError, CloseCause::LiveViewLost, kCloseAnswerWait));
  EXPECT_FALSE(o->Request(kCloseInternalError, CloseCause::LiveViewLost, kCloseAnswerWait));
  EXPECT_FALSE(o->Request(kCloseNormal, CloseCause::ClientClose));
  finishAfter(o, 10ms);
  ioc.run();
  EXPECT_EQ(o->code(), kCloseInternalError);
  EXPECT_EQ(o->cause(), CloseCause::LiveViewLost);
  EXPECT_EQ(events, (std::vector<std::string>{"close frame 1011", "close frame written", "clean-up", "network closed"}));
}

TEST_F(CloseFixture, CleanUpDuringAPendingCloseWaitsForTheFrameNotTheGrace) {
  auto o = owner(200ms);
  o->Request(kCloseInternalError, CloseCause::LiveViewLost, 10s);
  finishAfter(o, 20ms);  // the client answered: the read loop ended and the clean-up runs
  // Had the grace timer been left running, it would close the network a second time.
  ioc.run();
  EXPECT_EQ(events, (std::vector<std::string>{"close frame 1011", "clean-up", "close frame written", "network closed"}));
}

TEST_F(CloseFixture, GraceCutsTheNetworkWhenTheClientDoesNotAnswer) {
  auto o = owner(0ms);
  o->Request(kCloseInternalError, CloseCause::WriteFailed, 30ms);
  ioc.run_for(1s);
  EXPECT_EQ(events, (std::vector<std::string>{"close frame 1011", "close frame written", "network closed"}));
}

TEST(PendingLimiterTest, BoundsInAllAndPerAddress) {
  const auto a = asio::ip::make_address("192.0.2.1");
  const auto b = asio::ip::make_address("192.0.2.2");
  const auto c = asio::ip::make_address("2001:db8::1");
  using R = PendingLimiter::Refusal;
  PendingLimiter limiter(3, 2);
  std::vector<PendingLimiter::Slot> held;
  struct Step {
    asio::ip::address peer;
    R expect;
  };
  for (const Step& step : {Step{a, R::None}, Step{a, R::None}, Step{a, R::PerAddress}, Step{b, R::None},
                           Step{c, R::Total}, Step{b, R::Total}}) {
    R why = R::None;
    auto slot = limiter.TryAcquire(step.peer, &why);
    EXPECT_EQ(why, step.expect) << step.peer.to_string() << " after " << held.size();
    EXPECT_EQ(static_cast<bool>(slot), step.expect == R::None);
    if (slot) held.push_back(std::move(slot));
  }
  EXPECT_EQ(limiter.Pending(), 3);

  // Released once, however often it is asked, and a moved slot does not count twice.
  PendingLimiter::Slot moved = std::move(held[0]);
  held[0].Release();
  EXPECT_EQ(limiter.Pending(), 3);
  moved.Release();
  moved.Release();
  EXPECT_EQ(limiter.Pending(), 2);
  R why = R::None;
  auto again = limiter.TryAcquire(a, &why);  // a's share has room again
  EXPECT_TRUE(again);
  held.clear();
  again.Release();
  EXPECT_EQ(limiter.Pending(), 0);
}

TEST(PendingLimiterTest, ReleasesFromOtherThreadsKeepTheCount) {
  // One thread accepts, the I/O threads give slots back: never more than the bound at once,
  // and nothing left over at the end.
  constexpr int kBound = 8;
  PendingLimiter limiter(kBound, 3);
  std::vector<std::thread> releasers;
  std::mutex mu;
  std::vector<PendingLimiter::Slot> handed;
  std::atomic<bool> done{false};
  for (int t = 0; t < 4; ++t) {
    releasers.emplace_back([&] {
      for (;;) {
        PendingLimiter::Slot slot;
        {
          std::lock_guard lock(mu);
          if (handed.empty() && done.load()) return;
          if (!handed.empty()) {
            slot = std::move(handed.back());
            handed.pop_back();
          }
        }
        slot.Release();
      }
    });
  }
  for (int i = 0; i < 20000; ++i) {
    PendingLimiter::Refusal why;
    auto slot = limiter.TryAcquire(asio::ip::make_address_v4(0xC0000200u + (i % 5)), &why);
    EXPECT_LE(limiter.Pending(), kBound);
    if (!slot) continue;
    std::lock_guard lock(mu);
    handed.push_back(std::move(slot));
  }
  done = true;
  for (auto& t : releasers) t.join();
  EXPECT_EQ(limiter.Pending(), 0);
  // And with everything back, every address has its whole share again.
  std::vector<PendingLimiter::Slot> share;
  for (int i = 0; i < 3; ++i) {
    PendingLimiter::Refusal why;
    share.push_back(limiter.TryAcquire(asio::ip::make_address("192.0.2.0"), &why));
    EXPECT_TRUE(share.back());
  }
}

}  // namespace
}  // namespace realtime::websocket
