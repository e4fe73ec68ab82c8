// Subscriptions: the bound on the wait for a confirmation, the control queue's readiness and its
// reader's restart after a fault, and many clients on one executor's shared machinery.
#include "lib/redis/subscription.hpp"

#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <deque>

#include "lib/redis/client.hpp"
#include "tests/integration/redis/async_test.hpp"
#include "tests/integration/redis/cluster.hpp"

namespace realtime::testing {
namespace {

using namespace std::chrono_literals;
using redis::Message;

// A master that stops answering: the wait for the PSUBSCRIBE confirmation ends at the read limit
// with a time-out, while a confirmed subscription waits without one.
TEST(RedisSubscription, ConfirmationWaitIsBounded) {
  Cluster cluster({.startMaster = true, .replica = false, .sentinels = 1});
  RunAsync([&](asio::any_io_executor ex) -> asio::awaitable<void> {
    auto opt = OptionsFor(cluster);
    opt.readTimeout = 300ms;
    auto client = redis::NewFailoverClient(ex, opt);
    std::vector<std::string> patterns{"users:*"};
    auto live = co_await client->PSubscribe(patterns);
    CO_ASSERT_TRUE((co_await live->Receive()).ok());
    auto quiet = std::make_shared<std::optional<Result<Message>>>();
    asio::co_spawn(
        ex, [live, quiet]() -> asio::awaitable<void> { quiet->emplace(co_await live->Receive()); },
        asio::detached);

    cluster.signalServer(cluster.masterPort(), SIGSTOP);
    auto started = std::chrono::steady_clock::now();
    auto hung = co_await client->PSubscribe(patterns);
    auto first = co_await hung->Receive();
    auto took = std::chrono::steady_clock::now() - started;
    cluster.signalServer(cluster.masterPort(), SIGCONT);
    CO_ASSERT_TRUE(!first.ok());
    EXPECT_EQ(first.error().kind, ErrorKind::Timeout) << first.error().message;
    EXPECT_LT(took, 3s);
    EXPECT_FALSE(quiet->has_value()) << "a confirmed subscription has no read limit";
    cluster.publish(cluster.masterPort(), "users:1", "after");
    CO_ASSERT_TRUE(
        co_await EventuallyAsync([&]() -> asio::awaitable<bool> { co_return quiet->has_value(); }, 5s));
    CO_ASSERT_TRUE(quiet->value().ok());
    EXPECT_EQ(quiet->value()->payload, "after");
    EXPECT_GT(quiet->value()->received.time_since_epoch().count(), 0);
  });
}

// The control queue is Up once subscribed, down while its connection is being restored, and its
// reader starts again after a fault without losing the events that come later.
TEST(RedisSubscription, QueueReadinessAndRestartAfterAFault) {
  Cluster cluster({.startMaster = true, .replica = false, .sentinels = 1});
  FdCapture err(STDERR_FILENO);
  RunAsync([&](asio::any_io_executor ex) -> asio::awaitable<void> {
    auto opt = OptionsFor(cluster);
    opt.readTimeout = 300ms;
    auto client = redis::NewFailoverClient(ex, opt);
    std::vector<std::string> patterns{"trunks:*", "users:*"};
    auto queue = client->PSubscribeQueue(patterns);
    auto got = std::make_shared<std::deque<Message>>();
    asio::co_spawn(
        ex,
        [queue, got]() -> asio::awaitable<void> {
          for (;;) got->push_back(co_await queue->Next());
        },
        asio::detached);
    int port = cluster.masterPort();
    auto delivered = [&](const std::string& payload) -> asio::awaitable<bool> {
      co_return co_await EventuallyAsync([&]() -> asio::awaitable<bool> {
        cluster.publish(port, "trunks:1", payload);
        co_await Sleep(30ms);
        co_return std::any_of(got->begin(), got->end(),
                              [&](const Message& m) { return m.payload == payload; });
      });
    };
    CO_ASSERT_TRUE(co_await EventuallyAsync([&]() -> asio::awaitable<bool> { co_return queue->Up(); }));
    CO_ASSERT_TRUE(co_await delivered("first"));

    redis::InjectQueueFaultForTesting(redis::QueueFault::Reader);
    cluster.publish(port, "trunks:1", "raises");
    CO_ASSERT_TRUE(co_await EventuallyAsync(
        [&]() -> asio::awaitable<bool> { co_return err.count("subscription reader failed") == 1; }, 5s));
    EXPECT_TRUE(co_await delivered("after the fault"));
    EXPECT_TRUE(queue->Up());

    // With the Sentinel not answering, the subscription cannot come back: it is not up.
    cluster.signalServer(cluster.sentinelPort(0), SIGSTOP);
    cluster.command(port, {"CLIENT", "KILL", "TYPE", "pubsub"});
    bool down = co_await EventuallyAsync([&]() -> asio::awaitable<bool> { co_return !queue->Up(); }, 5s);
    cluster.signalServer(cluster.sentinelPort(0), SIGCONT);
    EXPECT_TRUE(down);
    EXPECT_TRUE(co_await delivered("after the kill"));
    EXPECT_TRUE(queue->Up());
    client->Close().ok();
    EXPECT_FALSE(queue->Up());
  });
  EXPECT_NE(err.text().find("injected fault in the subscription reader"), std::string::npos) << err.text();
}

// A master switch while the reader is behind: every message that the old master counted as
// delivered to the control subscription (in the socket, in Redis's output buffer) comes out of the
// queue, in order, before the new master's. The blocking publishes and failover below keep the
// reader from running meanwhile, so thousands are unread when the switch is noticed.
TEST(RedisSubscription, QueueKeepsWhatTheOldMasterDeliveredAtASwitch) {
  Cluster cluster;
  FdCapture err(STDERR_FILENO);
  RunAsync([&](asio::any_io_executor ex) -> asio::awaitable<void> {
    auto client = redis::NewFailoverClient(ex, OptionsFor(cluster));
    std::vector<std::string> patterns{"trunks:*", "users:*"};
    auto queue = client->PSubscribeQueue(patterns);
    auto got = std::make_shared<std::vector<std::string>>();
    asio::co_spawn(
        ex,
        [queue, got]() -> asio::awaitable<void> {
          for (;;) got->push_back((co_await queue->Next()).payload);
        },
        asio::detached);
    CO_ASSERT_TRUE(co_await EventuallyAsync([&]() -> asio::awaitable<bool> { co_return queue->Up(); }));
    const int oldPort = cluster.masterPort();
    std::vector<std::string> expected;
    const std::string padding(200, 'x');
    for (int i = 0; i < 5000; ++i) {
      std::string payload = "old " + std::to_string(i) + " " + padding;
      const std::string channel = i % 2 ? "trunks:1" : "users:2";
      if (cluster.command(oldPort, {"PUBLISH", channel, payload}).integer == 1) expected.push_back(payload);
    }
    CO_ASSERT_TRUE(expected.size() == 5000);
    cluster.failover();
    const int newPort = cluster.currentMasterPort();
    CO_ASSERT_TRUE(newPort != oldPort);
    // Published on the new master until the new subscription takes it.
    CO_ASSERT_TRUE(co_await EventuallyAsync([&]() -> asio::awaitable<bool> {
      co_return cluster.command(newPort, {"PUBLISH", "trunks:1", "new"}).integer == 1;
    }));
    CO_ASSERT_TRUE(co_await EventuallyAsync([&]() -> asio::awaitable<bool> {
      co_return std::find(got->begin(), got->end(), "new") != got->end();
    }));
    expected.push_back("new");
    got->resize(static_cast<size_t>(std::find(got->begin(), got->end(), "new") - got->begin()) + 1);
    EXPECT_EQ(got->size(), expected.size());
    EXPECT_TRUE(*got == expected)
        << "first difference at "
        << (std::mismatch(got->begin(), got->end(), expected.begin(), expected.end()).first - got->begin());
    client->Close().ok();
  });
  EXPECT_NE(err.text().find("redis: control subscription read to its end on the old master"),
            std::string::npos)
      << err.text();
}

// A consumer of the control queue that gives up waiting (cancelled) or whose frame is destroyed
// leaves the queue working for the next one.
TEST(RedisSubscription, QueueConsumersThatGoAway) {
  using namespace asio::experimental::awaitable_operators;
  Cluster cluster({.startMaster = true, .replica = false, .sentinels = 1});
  auto opt = OptionsFor(cluster);
  RunAsync([&](asio::any_io_executor ex) -> asio::awaitable<void> {
    auto client = redis::NewFailoverClient(ex, opt);
    std::vector<std::string> patterns{"users:*"};
    auto queue = client->PSubscribeQueue(patterns);
    CO_ASSERT_TRUE(co_await EventuallyAsync([&]() -> asio::awaitable<bool> { co_return queue->Up(); }));
    for (int i = 0; i < 3; ++i) {
      auto gaveUp = co_await (queue->Next() || Sleep(20ms));
      EXPECT_EQ(gaveUp.index(), 1u);
    }
    cluster.publish(cluster.masterPort(), "users:1", "for the next consumer");
    auto got = co_await (queue->Next() || Sleep(5000ms));
    CO_ASSERT_TRUE(got.index() == 0);
    EXPECT_EQ(std::get<0>(got).payload, "for the next consumer");
  });
  // Consumers destroyed with their io_context while the reader (and the queue) live on in it.
  for (int round = 0; round < 3; ++round) {
    asio::io_context io;
    {
      auto client = redis::NewFailoverClient(io.get_executor(), opt);
      auto queue = client->PSubscribeQueue({"users:*"});
      for (int i = 0; i < 3; ++i) {
        asio::co_spawn(
            io, [client, queue]() -> asio::awaitable<void> { (void)co_await queue->Next(); }, asio::detached);
      }
    }
    io.run_for(std::chrono::milliseconds(50 + 100 * round));
  }
}

// Clients made on one executor share one Sentinel lookup, one switch watch and one small pool:
// each costs only its subscription's connection. A master switch still ends every subscription;
// a closed client fails its commands while the others go on; the last one closes the rest.
TEST(RedisSubscription, ClientsOfOneExecutorShareTheirMachinery) {
  Cluster cluster;
  constexpr int kClients = 40;
  RunAsync([&](asio::any_io_executor ex) -> asio::awaitable<void> {
    auto opt = OptionsFor(cluster);
    std::vector<std::shared_ptr<redis::Client>> clients;
    std::vector<std::shared_ptr<redis::Subscription>> subs;
    auto ended = std::make_shared<int>(0);
    for (int i = 0; i < kClients; ++i) {
      clients.push_back(redis::NewSharedFailoverClient(ex, opt));
      CO_ASSERT_TRUE((co_await clients.back()->SetEx("users:" + std::to_string(i), 100, "v")).ok());
      std::vector<std::string> patterns{"users:" + std::to_string(i)};
      subs.push_back(co_await clients.back()->PSubscribe(patterns));
      CO_ASSERT_TRUE((co_await subs.back()->Receive()).ok());
      asio::co_spawn(
          ex,
          [sub = subs.back(), ended]() -> asio::awaitable<void> {
            auto r = co_await sub->Receive();
            EXPECT_FALSE(r.ok());
            ++*ended;
          },
          asio::detached);
    }
    int master = cluster.masterPort();
    EXPECT_EQ(cluster.unnamedClients(master, "pubsub"), kClients);
    EXPECT_LE(cluster.unnamedClients(master, "normal"), 2);  // the commands ran one after another
    // Lookup and switch watch on the first Sentinel, nothing on the others.
    CO_ASSERT_TRUE(co_await EventuallyAsync([&]() -> asio::awaitable<bool> {
      co_return cluster.command(cluster.sentinelPort(0), {"CLIENT", "LIST"}).str.find("cmd=subscribe") !=
          std::string::npos;
    }));
    auto sentinelLines = [&](int i) { return cluster.unnamedClients(cluster.sentinelPort(i)); };
    EXPECT_EQ(sentinelLines(0), 2);
    EXPECT_EQ(sentinelLines(1), 0);

    auto closedOne = clients.front();
    EXPECT_TRUE(closedOne->Close().ok());
    auto refused = co_await closedOne->Get("users:1");
    CO_ASSERT_TRUE(!refused.ok());
    EXPECT_EQ(refused.error().message, "redis: client is closed");
    auto fine = co_await clients.back()->Get("users:1");
    EXPECT_TRUE(fine.ok());
    CO_ASSERT_TRUE(co_await EventuallyAsync([&]() -> asio::awaitable<bool> { co_return *ended == 1; }, 5s));

    cluster.failover();
    CO_ASSERT_TRUE(
        co_await EventuallyAsync([&]() -> asio::awaitable<bool> { co_return *ended == kClients; }, 20s));
    int newMaster = cluster.replicaPort();
    bool moved = co_await EventuallyAsync([&]() -> asio::awaitable<bool> {
      auto st = co_await clients.back()->SetEx("users:moved", 100, "x");
      co_return st.ok() && cluster.command(newMaster, {"GET", "users:moved"}).str == "x";
    });
    EXPECT_TRUE(moved);

    for (auto& c : clients) (void)c->Close();
    subs.clear();
    CO_ASSERT_TRUE(co_await EventuallyAsync(
        [&]() -> asio::awaitable<bool> {
          co_return sentinelLines(0) == 0 && cluster.unnamedClients(newMaster, "normal") == 0;
        },
        5s));
  });
}

}  // namespace
}  // namespace realtime::testing
