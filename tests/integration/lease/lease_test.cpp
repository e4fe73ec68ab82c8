// The updater lease between instances, on short timings: one holder at a time, renewal keeps it,
// renewal and release never touch another instance's lease, an abandoned lease is taken over
// once it lapses, and a holder that cannot reach Redis stops counting itself the holder in time.
// A renewal without an answer and a key that holds our own token cost no lease; the control
// task's writes, fenced by the lease, land only while the key holds our token.
#include "src/services/lease.hpp"

#include "src/services/fence.hpp"

#include <gtest/gtest.h>
#include <signal.h>

#include <memory>

#include "src/log/log.hpp"
#include "tests/integration/redis/async_test.hpp"
#include "tests/integration/redis/cluster.hpp"

namespace realtime::testing {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr auto kTtl = 1000ms;
constexpr auto kRetry = 100ms;
const services::LeaseTiming kTiming{.ttl = kTtl, .renewEvery = 300ms, .retryEvery = kRetry, .margin = 200ms};
const std::string kKey(services::kUpdaterLeaseKey);
const std::string kHolds = "level=info msg=\"Control task holds the updater lease\"";
const std::string kLost = "level=info msg=\"Control task lost the updater lease\"";

class LeaseTest : public ::testing::Test {
 protected:
  void SetUp() override {
    log::SetOutputForTesting(STDERR_FILENO);
    log::SetLevel(log::Level::Info);
  }

  // An instance: a lease on a client with machinery of its own.
  std::shared_ptr<services::UpdaterLease> instance(asio::any_io_executor ex,
                                                   const services::LeaseTiming& timing = kTiming,
                                                   std::chrono::milliseconds readTimeout = 3s) {
    redis::Options options;
    options.masterName = Cluster::kMasterName;
    options.sentinelAddrs = {cluster_.sentinelAddr(0)};
    options.maxRetries = 0;
    options.readTimeout = readTimeout;
    auto client = redis::NewFailoverClient(ex, options);
    clients_.push_back(client);
    auto lease = std::make_shared<services::UpdaterLease>(client, timing);
    lease->Start();
    return lease;
  }
  // Runs `body` and then closes the instances' clients, while their executor still runs.
  void run(const Body& body) {
    RunAsync([&](asio::any_io_executor ex) -> asio::awaitable<void> {
      co_await body(ex);
      for (auto& c : clients_) (void)c->Close();
      clients_.clear();
    });
  }
  std::string stored() { return cluster_.command(cluster_.currentMasterPort(), {"GET", kKey}).str; }
  long long pttl() { return cluster_.command(cluster_.currentMasterPort(), {"PTTL", kKey}).integer; }

  explicit LeaseTest(ClusterOptions options = {.startMaster = true, .replica = false, .sentinels = 1})
      : cluster_(options) {}
  Cluster cluster_;
  std::vector<std::shared_ptr<redis::Client>> clients_;
};

TEST_F(LeaseTest, OneHolderRenewsAndTheOtherWaits) {
  FdCapture err(STDERR_FILENO);
  run([&](asio::any_io_executor ex) -> asio::awaitable<void> {
    auto a = instance(ex);
    CO_ASSERT_TRUE(co_await EventuallyAsync([&]() -> asio::awaitable<bool> { co_return a->Held(); }, 5s));
    auto b = instance(ex);
    // Three times the time to live: without renewals the key would lapse and b would take it.
    for (auto end = Clock::now() + 3 * kTtl; Clock::now() < end;) {
      EXPECT_TRUE(a->Held());
      EXPECT_FALSE(b->Held());
      co_await Sleep(50ms);
    }
    EXPECT_EQ(stored(), a->token());
    EXPECT_GT(pttl(), 0);
    EXPECT_LE(pttl(), kTtl.count());

    // Released: the other takes over after one retry pause, not after the time to live.
    const auto released = Clock::now();
    co_await a->Release();
    EXPECT_FALSE(a->Held());
    CO_ASSERT_TRUE(co_await EventuallyAsync([&]() -> asio::awaitable<bool> { co_return b->Held(); }, 5s));
    EXPECT_LT(Clock::now() - released, kTtl);
    EXPECT_EQ(stored(), b->token());
  });
  EXPECT_EQ(err.count(kHolds), 2u) << err.text();
  EXPECT_EQ(err.count(kLost), 0u) << err.text();
}

TEST_F(LeaseTest, NeverTouchesAnotherInstancesLease) {
  FdCapture err(STDERR_FILENO);
  run([&](asio::any_io_executor ex) -> asio::awaitable<void> {
    auto a = instance(ex);
    CO_ASSERT_TRUE(co_await EventuallyAsync([&]() -> asio::awaitable<bool> { co_return a->Held(); }, 5s));
    // The key passes to someone else (as after a lapse during a stall): a's renewal finds it.
    cluster_.command(cluster_.masterPort(), {"SET", kKey, "other", "PX", "1500"});
    CO_ASSERT_TRUE(co_await EventuallyAsync([&]() -> asio::awaitable<bool> { co_return !a->Held(); }, 2s));
    EXPECT_EQ(err.count(kLost), 1u);
    EXPECT_EQ(stored(), "other");
    EXPECT_GT(pttl(), 1000) << "a renewed a lease not its own";
    co_await a->Release();
    EXPECT_EQ(stored(), "other") << "a released a lease not its own";
    // Once the other lease lapses, a new instance takes it.
    auto b = instance(ex);
    CO_ASSERT_TRUE(co_await EventuallyAsync([&]() -> asio::awaitable<bool> { co_return b->Held(); }, 5s));
    EXPECT_EQ(stored(), b->token());
  });
}

// An instance whose history has a hole: it deletes its lease at once, so the other takes it within
// a retry; it sees that someone did, and takes no free lease until it competes again.
TEST_F(LeaseTest, StandingAsideGivesTheLeaseUpAtOnceUntilCompetingAgain) {
  FdCapture err(STDERR_FILENO);
  run([&](asio::any_io_executor ex) -> asio::awaitable<void> {
    auto a = instance(ex);
    CO_ASSERT_TRUE(co_await EventuallyAsync([&]() -> asio::awaitable<bool> { co_return a->Held(); }, 5s));
    auto b = instance(ex);
    co_await Sleep(2 * kRetry);
    const auto asideAt = Clock::now();
    a->StandAside();
    EXPECT_FALSE(a->Claimed());
    CO_ASSERT_TRUE(co_await EventuallyAsync([&]() -> asio::awaitable<bool> { co_return b->Held(); }, 5s));
    EXPECT_LT(Clock::now() - asideAt, kTtl) << "the lease lapsed instead of being given up";
    CO_ASSERT_TRUE(
        co_await EventuallyAsync([&]() -> asio::awaitable<bool> { co_return a->takenSinceAside(); }, 2s));
    EXPECT_TRUE(a->heldElsewhere());
    co_await b->Release();
    co_await Sleep(5 * kRetry);
    EXPECT_FALSE(a->Claimed()) << "took the lease while standing aside";
    EXPECT_EQ(stored(), "");
    a->Compete();
    CO_ASSERT_TRUE(co_await EventuallyAsync([&]() -> asio::awaitable<bool> { co_return a->Held(); }, 2s));
    EXPECT_EQ(stored(), a->token());
  });
  EXPECT_EQ(err.count(kLost), 0u) << "giving the lease up is no loss:\n" << err.text();
}

// A value without expiry in the key stops every instance for good: an error naming the remedy,
// once however often the key is found so.
TEST_F(LeaseTest, AKeyWithoutExpiryIsAnErrorOnce) {
  FdCapture err(STDERR_FILENO);
  run([&](asio::any_io_executor ex) -> asio::awaitable<void> {
    cluster_.command(cluster_.masterPort(), {"SET", kKey, "left-by-a-script"});
    auto a = instance(ex);
    CO_ASSERT_TRUE(co_await EventuallyAsync([&]() -> asio::awaitable<bool> { co_return a->noExpiry(); }, 2s));
    EXPECT_TRUE(a->heldElsewhere());
    co_await Sleep(10 * kRetry);
    EXPECT_FALSE(a->Claimed());
    cluster_.command(cluster_.masterPort(), {"PEXPIRE", kKey, "300"});
    CO_ASSERT_TRUE(co_await EventuallyAsync([&]() -> asio::awaitable<bool> { co_return a->Held(); }, 5s));
    EXPECT_FALSE(a->noExpiry());
  });
  EXPECT_EQ(
      err.count("level=error msg=\"Updater lease key realtime:updater:lease holds a value with no expiry "
                "(PTTL -1)"),
      1u)
      << err.text();
  EXPECT_NE(err.text().find("remove it: DEL realtime:updater:lease"), std::string::npos) << err.text();
}

TEST_F(LeaseTest, AnAbandonedLeaseIsTakenOverOnceItLapses) {
  run([&](asio::any_io_executor ex) -> asio::awaitable<void> {
    auto a = instance(ex);
    CO_ASSERT_TRUE(co_await EventuallyAsync([&]() -> asio::awaitable<bool> { co_return a->Held(); }, 5s));
    auto b = instance(ex);
    co_await Sleep(2 * kRetry);
    // a's instance goes away without a word: its client closes, nothing releases the key.
    (void)clients_.front()->Close();
    const auto left = std::chrono::milliseconds(pttl());
    const auto gone = Clock::now();
    CO_ASSERT_TRUE(co_await EventuallyAsync([&]() -> asio::awaitable<bool> { co_return b->Held(); }, 5s));
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - gone);
    EXPECT_GE(took, left - 50ms) << "taken before the lease lapsed";
    EXPECT_LE(took, left + kRetry + 300ms);
    EXPECT_FALSE(a->Held());
  });
}

// An instance started while a holder reports progress has too short a history to replay what
// that holder may have missed: it leaves a lapsed lease to the standbys until its own history
// reaches back a whole keeping period, and takes it then.
TEST_F(LeaseTest, ANewcomerWaitsUntilItsHistoryReachesBackBeforeTakingTheLease) {
  run([&](asio::any_io_executor ex) -> asio::awaitable<void> {
    auto a = instance(ex);
    CO_ASSERT_TRUE(co_await EventuallyAsync([&]() -> asio::awaitable<bool> { co_return a->Held(); }, 5s));
    a->NoteApplied(42);  // reported with the next renewal
    co_await Sleep(kTiming.renewEvery + 100ms);
    (void)clients_.front()->Close();
    co_await Sleep(kTtl + kRetry);  // lapsed
    const auto started = Clock::now();
    auto newcomer = instance(ex);
    CO_ASSERT_TRUE(
        co_await EventuallyAsync([&]() -> asio::awaitable<bool> { co_return newcomer->Held(); }, 5s));
    EXPECT_GE(Clock::now() - started, kTiming.keepFor()) << "taken before its history reached back";
  });
}

TEST_F(LeaseTest, AHolderCutOffFromRedisStopsHoldingBeforeTheLeaseLapses) {
  run([&](asio::any_io_executor ex) -> asio::awaitable<void> {
    auto a = instance(ex);
    CO_ASSERT_TRUE(co_await EventuallyAsync([&]() -> asio::awaitable<bool> { co_return a->Held(); }, 5s));
    const long long left = pttl();
    const auto cut = Clock::now();
    // The renewal now waits for the client's 3 s read time limit; Held() must not.
    cluster_.signalServer(cluster_.masterPort(), SIGSTOP);
    while (a->Held() && Clock::now() - cut < 5s) co_await Sleep(10ms);
    const auto after = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - cut);
    cluster_.signalServer(cluster_.masterPort(), SIGCONT);
    EXPECT_FALSE(a->Held());
    EXPECT_LT(after.count(), left) << "still holding when the lease lapsed in Redis";
    // Back in touch: it takes the lease again.
    EXPECT_TRUE(co_await EventuallyAsync([&]() -> asio::awaitable<bool> { co_return a->Held(); }, 10s));
  });
}

// The holder's progress goes to Redis with its renewals and reaches the standby at its attempts;
// a new holder leaves the last report standing until it has applied something itself.
TEST_F(LeaseTest, TheHoldersProgressReachesTheStandby) {
  const std::string progressKey = kKey + std::string(services::kProgressKeySuffix);
  run([&](asio::any_io_executor ex) -> asio::awaitable<void> {
    auto a = instance(ex);
    CO_ASSERT_TRUE(co_await EventuallyAsync([&]() -> asio::awaitable<bool> { co_return a->Held(); }, 5s));
    EXPECT_EQ(a->acquisitions(), 1u);
    auto b = instance(ex);
    co_await Sleep(2 * kTiming.renewEvery);
    EXPECT_TRUE(cluster_.command(cluster_.masterPort(), {"GET", progressKey}).isNil())
        << "nothing applied yet";
    EXPECT_FALSE(b->reportedProgress());
    EXPECT_GT(b->progressReads(), 0u);

    a->NoteApplied(0xfeed);
    CO_ASSERT_TRUE(co_await EventuallyAsync(
        [&]() -> asio::awaitable<bool> {
          co_return b->reportedProgress() == std::optional<uint64_t>(0xfeed);
        },
        5s));
    EXPECT_EQ(cluster_.command(cluster_.masterPort(), {"GET", progressKey}).str, "000000000000feed");

    co_await a->Release();
    CO_ASSERT_TRUE(co_await EventuallyAsync([&]() -> asio::awaitable<bool> { co_return b->Held(); }, 5s));
    EXPECT_TRUE(b->Claimed());
    co_await Sleep(2 * kTiming.renewEvery);
    EXPECT_EQ(cluster_.command(cluster_.masterPort(), {"GET", progressKey}).str, "000000000000feed");
    b->NoteApplied(0xbeef);
    CO_ASSERT_TRUE(co_await EventuallyAsync(
        [&]() -> asio::awaitable<bool> {
          co_return cluster_.command(cluster_.masterPort(), {"GET", progressKey}).str == "000000000000beef";
        },
        5s));
  });
}

// A renewal whose reply does not come (the master stalls past the client's read time limit) says
// nothing about the key: the holder keeps the lease, asks again soon, and never takes it anew.
TEST_F(LeaseTest, ARenewalWithoutAnAnswerCostsNoLease) {
  FdCapture err(STDERR_FILENO);
  // A lease long enough to outlast the stall and the retries after it, whatever the load.
  services::LeaseTiming timing = kTiming;
  timing.ttl = 3s;
  timing.renewRetryEvery = 50ms;
  run([&](asio::any_io_executor ex) -> asio::awaitable<void> {
    auto a = instance(ex, timing, 200ms);
    CO_ASSERT_TRUE(co_await EventuallyAsync([&]() -> asio::awaitable<bool> { co_return a->Held(); }, 5s));
    // Longer than a renewal period: at least one renewal times out.
    cluster_.signalServer(cluster_.masterPort(), SIGSTOP);
    co_await Sleep(timing.renewEvery + 200ms);
    cluster_.signalServer(cluster_.masterPort(), SIGCONT);
    co_await Sleep(2 * timing.renewEvery);
    EXPECT_TRUE(a->Held());
    EXPECT_EQ(a->acquisitions(), 1u) << "the lease was given up and taken anew";
    EXPECT_EQ(stored(), a->token());
  });
  EXPECT_GE(err.count("Updater lease renewal failed"), 1u) << err.text();
  EXPECT_EQ(err.count(kLost), 0u) << err.text();
}

// A SET NX or a renewal that ran in Redis but whose reply was lost leaves our own token in the key:
// it counts as ours at the next attempt instead of blocking us until it lapses.
TEST_F(LeaseTest, AKeyHoldingOurTokenCountsAsTaken) {
  run([&](asio::any_io_executor ex) -> asio::awaitable<void> {
    auto a = instance(ex);
    CO_ASSERT_TRUE(co_await EventuallyAsync([&]() -> asio::awaitable<bool> { co_return a->Held(); }, 5s));
    cluster_.command(cluster_.masterPort(), {"SET", kKey, "other", "PX", "60000"});
    CO_ASSERT_TRUE(co_await EventuallyAsync([&]() -> asio::awaitable<bool> { co_return !a->Held(); }, 2s));
    // Our token again, with a long time to live: as a lost reply would leave it.
    cluster_.command(cluster_.masterPort(), {"SET", kKey, a->token(), "PX", "60000"});
    const auto set = Clock::now();
    CO_ASSERT_TRUE(co_await EventuallyAsync([&]() -> asio::awaitable<bool> { co_return a->Held(); }, 5s));
    EXPECT_LT(Clock::now() - set, kTtl) << "waited for the key to lapse";
    EXPECT_EQ(a->acquisitions(), 2u);
    EXPECT_LE(pttl(), kTtl.count()) << "the key's time to live is ours again";
  });
}

// The control task's writes under the lease: SETEX and DEL land while the lease key holds our
// token (also once Redis has forgotten the script), and change nothing once it holds another;
// such a refusal ends the lease at once.
TEST_F(LeaseTest, FencedWritesLandOnlyWhileTheLeaseKeyHoldsOurToken) {
  FdCapture err(STDERR_FILENO);
  const std::string call = "trunks:fenced";
  auto value = [&] { return cluster_.command(cluster_.masterPort(), {"GET", call}); };
  run([&](asio::any_io_executor ex) -> asio::awaitable<void> {
    auto a = instance(ex);
    CO_ASSERT_TRUE(co_await EventuallyAsync([&]() -> asio::awaitable<bool> { co_return a->Held(); }, 5s));
    auto fenced = services::FenceWrites(clients_.back(), a);

    for (bool flushed : {false, true}) {
      if (flushed) cluster_.command(cluster_.masterPort(), {"SCRIPT", "FLUSH"});
      EXPECT_TRUE(co_await fenced->SetEx(call, 10800, "v1")) << "flushed " << flushed;
      EXPECT_EQ(value().str, "v1");
      EXPECT_GT(cluster_.command(cluster_.masterPort(), {"TTL", call}).integer, 10700);
      EXPECT_TRUE(co_await fenced->Del(call));
      EXPECT_TRUE(value().isNil());
    }

    EXPECT_TRUE(co_await fenced->SetEx(call, 10800, "before"));
    // The lease moves on (as while this instance was cut off): a late write changes nothing.
    cluster_.command(cluster_.masterPort(), {"SET", kKey, "other", "PX", "60000"});
    auto late = co_await fenced->SetEx(call, 10800, "late");
    EXPECT_TRUE(services::IsFenceRefusal(late));
    EXPECT_FALSE(a->Held()) << "a refused write ends the lease";
    EXPECT_TRUE(services::IsFenceRefusal(co_await fenced->Del(call)));
    EXPECT_EQ(value().str, "before");
    // Failures that are not the fence's are told apart from it.
    EXPECT_FALSE(services::IsFenceRefusal(Status::Ok()));
    EXPECT_FALSE(services::IsFenceRefusal(Error{"redis: i/o timeout", ErrorKind::Timeout}));
  });
  EXPECT_EQ(err.count(kLost), 1u) << err.text();
  EXPECT_EQ(err.count("Updater lease: a write to trunks:fenced was refused"), 1u) << err.text();
}

// With a replica and three Sentinels.
class LeaseFailoverTest : public LeaseTest {
 protected:
  LeaseFailoverTest() : LeaseTest(ClusterOptions{}) {}
};

// The lease lives on the master: after a switch there is still exactly one holder, on the new
// master, whether the key reached the replica or not.
TEST_F(LeaseFailoverTest, OneHolderAfterAFailover) {
  run([&](asio::any_io_executor ex) -> asio::awaitable<void> {
    auto a = instance(ex);
    CO_ASSERT_TRUE(co_await EventuallyAsync([&]() -> asio::awaitable<bool> { co_return a->Held(); }, 5s));
    auto b = instance(ex);
    cluster_.failover();
    CO_ASSERT_TRUE(cluster_.currentMasterPort() == cluster_.replicaPort());
    // Past one renewal on the new master, then the holder must be settled.
    co_await Sleep(kTtl);
    CO_ASSERT_TRUE(
        co_await EventuallyAsync([&]() -> asio::awaitable<bool> { co_return a->Held() != b->Held(); }, 5s));
    for (auto end = Clock::now() + kTtl; Clock::now() < end;) {
      EXPECT_NE(a->Held(), b->Held());
      co_await Sleep(50ms);
    }
    EXPECT_EQ(stored(), a->Held() ? a->token() : b->token());
  });
}

}  // namespace
}  // namespace realtime::testing
