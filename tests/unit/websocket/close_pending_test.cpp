// The close owner's ordering against a connection whose close frame takes a while, and the
// pending bound: which connection it closes to make room, on which thread, and its counting,
// also from many threads at once.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <atomic>
#include <chrono>
#include <limits>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "lib/base/sleep.hpp"
#include "src/websocket/close_owner.hpp"
#include "src/websocket/pending_limiter.hpp"

namespace realtime::websocket {
namespace {

using namespace std::chrono_literals;

// Records what the owner does to the connection; writing a close frame takes `closeWrite`.
class RecordingConnection final : public wsproto::Connection {
 public:
  RecordingConnection(asio::io_context& ioc, std::vector<std::string>& events,
                      std::chrono::milliseconds closeWrite)
      : ex_(ioc.get_executor()), events_(events), closeWrite_(closeWrite) {}

  asio::awaitable<Result<wsproto::Message>> ReadMessage() override { co_return Error{"not read here"}; }
  asio::awaitable<Status> WriteText(std::string) override { co_return Status::Ok(); }
  asio::awaitable<void> WriteClose(uint16_t code) override {
    events_.push_back("close frame " + std::to_string(code));
    co_await timing::SleepFor(closeWrite_);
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
        [](std::shared_ptr<CloseOwner> o, std::chrono::milliseconds d,
           std::vector<std::string>& events) -> asio::awaitable<void> {
          co_await timing::SleepFor(d);
          events.push_back("clean-up");
          co_await o->Finish();
        }(o, delay, events),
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
  EXPECT_EQ(events, (std::vector<std::string>{"close frame 1011", "close frame written", "clean-up",
                                              "network closed"}));
}

TEST_F(CloseFixture, CleanUpDuringAPendingCloseWaitsForTheFrameNotTheGrace) {
  auto o = owner(200ms);
  o->Request(kCloseInternalError, CloseCause::LiveViewLost, 10s);
  finishAfter(o, 20ms);  // the client answered: the read loop ended and the clean-up runs
  // Had the grace timer been left running, it would close the network a second time.
  ioc.run();
  EXPECT_EQ(events, (std::vector<std::string>{"close frame 1011", "clean-up", "close frame written",
                                              "network closed"}));
}

TEST_F(CloseFixture, GraceCutsTheNetworkWhenTheClientDoesNotAnswer) {
  auto o = owner(0ms);
  o->Request(kCloseInternalError, CloseCause::WriteFailed, 30ms);
  ioc.run_for(1s);
  EXPECT_EQ(events, (std::vector<std::string>{"close frame 1011", "close frame written", "network closed"}));
}

// Pending connections on one I/O context; each records its name when it is evicted (and then
// waits for its client, holding its slot) or cut (its socket closes at once: the slot goes back).
struct PendingFixture : ::testing::Test {
  asio::io_context ioc;
  std::vector<std::string> closed;
  std::map<std::string, PendingLimiter::Slot> slots;
  PendingLimiter::Eviction admit(PendingLimiter& limiter, const std::string& name,
                                 const asio::ip::address& peer) {
    auto why = PendingLimiter::Eviction::None;
    auto slot = limiter.Acquire(peer, ioc.get_executor(), &why);
    EXPECT_TRUE(slot);
    slot.OnEvict([this, name](PendingLimiter::Eviction why) {
      EXPECT_TRUE(slots[name].Evicted()) << name;
      closed.push_back(name + (why == PendingLimiter::Eviction::PerAddress ? " per address" : " in all"));
    });
    slot.OnCut([this, name] {
      closed.push_back(name + " cut");
      slots.erase(name);
    });
    slots[name] = std::move(slot);
    return why;
  }
  void runPosted() {
    ioc.restart();
    ioc.poll();
  }
};

TEST_F(PendingFixture, PastABoundTheOldestIsClosedOnItsExecutorAndCountsUntilItsSocketIsClosed) {
  const auto a = asio::ip::make_address("192.0.2.1");
  const auto b = asio::ip::make_address("192.0.2.2");
  const auto c = asio::ip::make_address("2001:db8::1");
  using E = PendingLimiter::Eviction;
  PendingLimiter limiter(3, 2);
  struct Step {
    std::string name;
    asio::ip::address peer;
    E why;
    std::vector<std::string> closed;  // on their executors, in this order
    int64_t pending, open;            // afterwards
    std::string ends;                 // a connection whose socket is then closed, its slot given back
  };
  for (const Step& step : {
           Step{"a1", a, E::None, {}, 1, 1},
           Step{"a2", a, E::None, {}, 2, 2},
           // a's own oldest, with room in all; it still holds its socket, waiting for its client.
           Step{"a3", a, E::PerAddress, {"a1 per address"}, 3, 2},
           // The closing a1 counts: the bound is full, so b1 evicts the oldest open one, a2, and
           // a1, closing for longer, gives up its wait.
           Step{"b1", b, E::Total, {"a2 in all", "a1 cut"}, 2, 2, "a2"},
           Step{"c1", c, E::None, {}, 3, 3},
           // The one just evicted is never cut for the same newcomer: one over the bound at most.
           Step{"b2", b, E::Total, {"a3 in all"}, 4, 3},
           Step{"b3", b, E::PerAddress, {"b1 per address", "a3 cut"}, 4, 3},
       }) {
    closed.clear();
    EXPECT_EQ(admit(limiter, step.name, step.peer), step.why) << step.name;
    EXPECT_TRUE(closed.empty()) << "closed before its executor ran: " << step.name;
    runPosted();
    EXPECT_EQ(closed, step.closed) << step.name;
    EXPECT_FALSE(slots[step.name].Evicted());
    if (!step.ends.empty()) slots.erase(step.ends);
    EXPECT_EQ(limiter.Pending(), step.pending) << step.name;
    EXPECT_EQ(limiter.Open(), step.open) << step.name;
  }

  // Released once, however often it is asked, and a moved slot does not count twice.
  PendingLimiter::Slot moved = std::move(slots["b2"]);
  slots["b2"].Release();
  EXPECT_EQ(limiter.Pending(), 4);
  moved.Release();
  moved.Release();
  EXPECT_EQ(limiter.Pending(), 3);

  // A connection that closes by itself is no longer evicted for a newer one, only cut.
  slots["c1"].Closing();
  EXPECT_EQ(limiter.Open(), 1);  // b3
  closed.clear();
  EXPECT_EQ(admit(limiter, "d1", c), E::Total);  // b3: the oldest open one
  runPosted();
  EXPECT_EQ(closed, (std::vector<std::string>{"b3 in all", "b1 cut"}));
  EXPECT_EQ(limiter.Pending(), 3);  // c1 and b3 closing, d1

  // Decided, but before the close ran: one that got its credentials accepted meanwhile stays,
  // and one whose connection ended is skipped.
  slots.clear();
  closed.clear();
  EXPECT_EQ(admit(limiter, "e1", a), E::None);
  EXPECT_EQ(admit(limiter, "e2", b), E::None);
  EXPECT_EQ(admit(limiter, "e3", c), E::None);
  EXPECT_EQ(admit(limiter, "f1", a), E::Total);  // e1
  EXPECT_EQ(admit(limiter, "f2", b), E::Total);  // e2
  slots.erase("e1");
  slots["e2"].Release();
  runPosted();
  EXPECT_EQ(closed, std::vector<std::string>{});
  EXPECT_FALSE(slots["e2"].Evicted());
  slots.clear();
  EXPECT_EQ(limiter.Pending(), 0);
}

TEST_F(PendingFixture, NoBoundClosesNobody) {
  PendingLimiter limiter(std::numeric_limits<int64_t>::max(), 0);
  for (int i = 0; i < 100; ++i) {
    EXPECT_EQ(admit(limiter, std::to_string(i), asio::ip::make_address("192.0.2.1")),
              PendingLimiter::Eviction::None);
  }
  ioc.poll();
  EXPECT_TRUE(closed.empty());
  EXPECT_EQ(limiter.Pending(), 100);
  slots.clear();  // before the limiter goes
}

TEST(PendingLimiterTest, EvictionsFromOtherThreadsKeepTheCountAndTheirThread) {
  // One thread accepts for four I/O threads. Each connection, on its own thread, either gets its
  // credentials accepted at once or waits; an evicted one ends when its close runs, which must
  // be on its own thread. Never more open ones than the bound at once, and nothing left over at
  // the end.
  constexpr int kBound = 8;
  PendingLimiter limiter(kBound, 3);
  struct Worker {
    asio::io_context ioc{1};
    std::map<int, PendingLimiter::Slot> slots;  // touched on ioc's thread only
    std::thread thread;
  };
  std::vector<std::unique_ptr<Worker>> workers;
  for (int t = 0; t < 4; ++t) workers.push_back(std::make_unique<Worker>());
  std::vector<asio::executor_work_guard<asio::io_context::executor_type>> guards;
  for (auto& w : workers) {
    guards.emplace_back(w->ioc.get_executor());
    w->thread = std::thread([&w] { w->ioc.run(); });
  }
  std::atomic<int> closes{0}, wrongThread{0};
  int evictions = 0;
  for (int i = 0; i < 20000; ++i) {
    Worker& w = *workers[i % workers.size()];
    PendingLimiter::Eviction why;
    auto slot = limiter.Acquire(asio::ip::make_address_v4(0xC0000200u + (i % 5)), w.ioc.get_executor(), &why);
    EXPECT_LE(limiter.Open(), kBound);
    if (why != PendingLimiter::Eviction::None) ++evictions;
    asio::post(w.ioc, [&w, &closes, &wrongThread, i,
                       slot = std::make_shared<PendingLimiter::Slot>(std::move(slot))] {
      if (i % 3 == 0) return slot->Release();  // its credentials were accepted
      slot->OnEvict([&w, &closes, &wrongThread, i](PendingLimiter::Eviction) {
        if (!w.ioc.get_executor().running_in_this_thread()) ++wrongThread;
        ++closes;
        w.slots.erase(i);
      });
      w.slots[i] = std::move(*slot);
    });
  }
  for (auto& w : workers) {
    asio::post(w->ioc, [&w] { w->slots.clear(); });
  }
  guards.clear();
  for (auto& w : workers) w->thread.join();
  EXPECT_EQ(limiter.Pending(), 0);
  EXPECT_GT(evictions, 10000);
  EXPECT_GT(closes.load(), 0);
  EXPECT_LE(closes.load(), evictions);
  EXPECT_EQ(wrongThread.load(), 0);
  // And with everything back, every address has its whole share again.
  asio::io_context ioc;
  std::vector<PendingLimiter::Slot> share;
  for (int i = 0; i < 3; ++i) {
    PendingLimiter::Eviction why;
    share.push_back(limiter.Acquire(asio::ip::make_address("192.0.2.0"), ioc.get_executor(), &why));
    EXPECT_EQ(why, PendingLimiter::Eviction::None);
  }
}

}  // namespace
}  // namespace realtime::websocket
