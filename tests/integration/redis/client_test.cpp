// The Sentinel-aware client against real redis-server and redis-sentinel processes.
#include "lib/redis/client.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <boost/asio/detached.hpp>
#include <deque>

#include "lib/redis/stats.hpp"
#include "tests/integration/redis/async_test.hpp"
#include "tests/integration/redis/cluster.hpp"

namespace realtime::testing {
namespace {

using namespace std::chrono_literals;
using redis::Message;

// Takes every message of a queue as it comes, so that a test can wait for one with a bound.
class Collector {
 public:
  Collector(asio::any_io_executor ex, std::shared_ptr<redis::Queue> queue)
      : got_(std::make_shared<std::deque<Message>>()) {
    asio::co_spawn(
        ex,
        [queue, got = got_]() -> asio::awaitable<void> {
          for (;;) got->push_back(co_await queue->Next());
        },
        asio::detached);
  }
  // The next message, or nullopt after `limit`.
  asio::awaitable<std::optional<Message>> next(std::chrono::milliseconds limit) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (got_->empty() && std::chrono::steady_clock::now() < deadline) co_await Sleep(5ms);
    if (got_->empty()) co_return std::nullopt;
    Message m = std::move(got_->front());
    got_->pop_front();
    co_return m;
  }

 private:
  std::shared_ptr<std::deque<Message>> got_;
};

TEST(RedisClient, CommandsThroughSentinelDiscoverTheOtherSentinels) {
  Cluster cluster;
  FdCapture err(STDERR_FILENO);
  RunAsync([&](asio::any_io_executor ex) -> asio::awaitable<void> {
    auto client = redis::NewFailoverClient(ex, OptionsFor(cluster));
    auto st = co_await client->SetEx("trunks:a", 100, "one");
    CO_ASSERT_TRUE(st.ok());
    auto got = co_await client->Get("trunks:a");
    CO_ASSERT_TRUE(got.ok());
    EXPECT_EQ(got->value_or("<nil>"), "one");
    auto missing = co_await client->Get("trunks:none");
    CO_ASSERT_TRUE(missing.ok());
    EXPECT_FALSE(missing->has_value());

    auto keys = co_await client->Keys("trunks:*");
    CO_ASSERT_TRUE(keys.ok());
    EXPECT_EQ(*keys, std::vector<std::string>{"trunks:a"});
    std::vector<std::string> mgetKeys{"trunks:a", "trunks:none"};
    auto items = co_await client->MGet(mgetKeys);
    CO_ASSERT_TRUE(items.ok());
    CO_ASSERT_TRUE(items->size() == 2);
    EXPECT_EQ((*items)[0].str, "one");
    EXPECT_EQ((*items)[1].type, redis::Reply::Type::Nil);
    auto empty = co_await client->MGet({});
    EXPECT_FALSE(empty.ok());  // MGET without keys is refused by the server

    EXPECT_TRUE((co_await client->Del("trunks:a")).ok());
    auto gone = co_await client->Get("trunks:a");
    EXPECT_TRUE(gone.ok() && !gone->has_value());
    std::vector<std::string> bad{"NOSUCHCOMMAND"};
    auto reply = co_await client->Command(bad);
    CO_ASSERT_TRUE(reply.ok());
    EXPECT_EQ(reply->type, redis::Reply::Type::Error);
    EXPECT_TRUE(client->Close().ok());
  });
  std::string text = err.text();
  EXPECT_NE(text.find("new master \"mymaster\" addr=127.0.0.1:" + std::to_string(cluster.masterPort())),
            std::string::npos)
      << text;
  for (int i : {1, 2}) {
    EXPECT_NE(text.find("discovered new sentinel=\"" + cluster.sentinelAddr(i) + "\""), std::string::npos)
        << text;
  }
}

// A Sentinel given by an IPv6 address in brackets is reached, and an unknown master name or
// no reachable Sentinel fails every command and subscription with the one error text.
TEST(RedisClient, SentinelAddressesAndUnknownMaster) {
  Cluster cluster({.startMaster = true, .replica = false, .sentinels = 1});
  FdCapture err(STDERR_FILENO);
  RunAsync([&](asio::any_io_executor ex) -> asio::awaitable<void> {
    auto v6 = OptionsFor(cluster);
    v6.sentinelAddrs = {"[::1]:" + std::to_string(cluster.sentinelPort(0))};
    auto client = redis::NewFailoverClient(ex, v6);
    auto ok = co_await client->SetEx("users:v6", 100, "x");
    if (!ok.ok()) {
      ADD_FAILURE() << "IPv6 sentinel: " << ok.error().message;  // loopback ::1 missing?
    }

    struct Case {
      std::string name;
      std::string master;
      std::string sentinel;
    };
    std::vector<Case> cases{
        {"unknown master", "nosuchmaster", cluster.sentinelAddr(0)},
        {"empty master", "", cluster.sentinelAddr(0)},
        {"no sentinel", Cluster::kMasterName, "127.0.0.1:" + std::to_string(FreePort())},
        {"port 0", Cluster::kMasterName, "127.0.0.1:0"},
    };
    for (const auto& c : cases) {
      auto opt = OptionsFor(cluster);
      opt.masterName = c.master;
      opt.sentinelAddrs = {c.sentinel};
      opt.maxRetries = 0;
      auto bad = redis::NewFailoverClient(ex, opt);
      auto got = co_await bad->Get("users:v6");
      CO_ASSERT_TRUE(!got.ok());
      EXPECT_EQ(got.error().message, "redis: all sentinels specified in configuration are unreachable")
          << c.name;
      std::vector<std::string> patterns{"users:*"};
      auto sub = co_await bad->PSubscribe(patterns);
      auto received = co_await sub->Receive();
      CO_ASSERT_TRUE(!received.ok());
      EXPECT_EQ(received.error().message, "redis: all sentinels specified in configuration are unreachable")
          << c.name;
    }
  });
  EXPECT_NE(err.text().find("does not answer"), std::string::npos);
}

TEST(RedisClient, SelectsTheConfiguredDatabase) {
  Cluster cluster({.startMaster = true, .replica = false, .sentinels = 1});
  RunAsync([&](asio::any_io_executor ex) -> asio::awaitable<void> {
    for (int64_t db : {0, 2, -1}) {
      auto opt = OptionsFor(cluster);
      opt.db = db;
      auto client = redis::NewFailoverClient(ex, opt);
      std::string key = "trunks:db" + std::to_string(db);
      CO_ASSERT_TRUE((co_await client->SetEx(key, 100, "v")).ok());
      int expectedDb = db > 0 ? static_cast<int>(db) : 0;
      for (int probe : {0, 2}) {
        auto value = cluster.command(cluster.masterPort(), {"GET", key}, probe);
        EXPECT_EQ(!value.isNil(), probe == expectedDb) << "db " << db << " probed in " << probe;
      }
      // A subscription connection selects the database too; it still receives every channel.
      std::vector<std::string> patterns{"trunks:*"};
      auto sub = co_await client->PSubscribe(patterns);
      auto notice = co_await sub->Receive();
      CO_ASSERT_TRUE(notice.ok());
      EXPECT_EQ(notice->notice, "psubscribe");
    }
  });
}

// A reply slower than the read limit fails the command; its connection is not used again, so
// the late reply cannot be taken for the answer to a later command.
TEST(RedisClient, ReadLimitDropsTheSlowConnection) {
  Cluster cluster({.startMaster = true, .replica = false, .sentinels = 1});
  RunAsync([&](asio::any_io_executor ex) -> asio::awaitable<void> {
    auto opt = OptionsFor(cluster);
    opt.readTimeout = 200ms;
    opt.maxRetries = 0;
    auto client = redis::NewFailoverClient(ex, opt);
    CO_ASSERT_TRUE((co_await client->SetEx("users:t", 100, "value")).ok());
    std::vector<std::string> blocking{"BLPOP", "users:list", "1"};
    auto slow = co_await client->Command(blocking);
    CO_ASSERT_TRUE(!slow.ok());
    EXPECT_NE(slow.error().message.find("i/o timeout"), std::string::npos) << slow.error().message;
    cluster.command(cluster.masterPort(), {"RPUSH", "users:list", "late"});
    for (int i = 0; i < 3; ++i) {
      auto got = co_await client->Get("users:t");
      CO_ASSERT_TRUE(got.ok());
      EXPECT_EQ(got->value_or("<nil>"), "value");
    }
  });
}

// The control subscription: events in order, restored after CLIENT KILL TYPE pubsub (one break,
// on the same master), PING probes on silence, and overflow of a full queue dropping events.
TEST(RedisClient, ControlSubscriptionRestoresItself) {
  Cluster cluster({.startMaster = true, .replica = false, .sentinels = 1});
  FdCapture err(STDERR_FILENO);
  RunAsync([&](asio::any_io_executor ex) -> asio::awaitable<void> {
    auto opt = OptionsFor(cluster);
    opt.pingAfterSilence = 100ms;
    auto client = redis::NewFailoverClient(ex, opt);
    std::vector<std::string> patterns{"trunks:*", "users:*"};
    auto raw = client->PSubscribeQueue(patterns);
    Collector queue(ex, raw);
    int port = cluster.masterPort();
    auto numpat = [&] { return cluster.command(port, {"PUBSUB", "NUMPAT"}).integer; };
    CO_ASSERT_TRUE(co_await EventuallyAsync([&]() -> asio::awaitable<bool> { co_return numpat() == 2; }));

    cluster.publish(port, "trunks:1", "p1");
    cluster.publish(port, "users:2", "p2");
    cluster.publish(port, "other:3", "p3");
    auto m1 = co_await queue.next(5s);
    auto m2 = co_await queue.next(5s);
    CO_ASSERT_TRUE(m1 && m2);
    EXPECT_EQ(m1->channel, "trunks:1");
    EXPECT_EQ(m1->pattern, "trunks:*");
    EXPECT_EQ(m1->payload, "p1");
    EXPECT_EQ(m2->channel, "users:2");

    // Silent for longer than the probe interval: the subscriber has sent PING.
    co_await Sleep(400ms);
    auto clients = cluster.command(port, {"CLIENT", "LIST", "TYPE", "pubsub"}).str;
    EXPECT_NE(clients.find("cmd=ping"), std::string::npos) << clients;

    EXPECT_EQ(raw->BreakHistory().count, 0u);
    const auto gapsBefore = redis::GlobalStats().controlGaps.load();
    const auto killed = std::chrono::steady_clock::now();
    cluster.command(port, {"CLIENT", "KILL", "TYPE", "pubsub"});
    bool restored = co_await EventuallyAsync([&]() -> asio::awaitable<bool> {
      cluster.publish(port, "trunks:again", "after");
      auto m = co_await queue.next(50ms);
      co_return m && m->payload == "after";
    });
    EXPECT_TRUE(restored);
    EXPECT_EQ(numpat(), 2);
    const auto breaks = raw->BreakHistory();
    EXPECT_EQ(breaks.count, 1u);
    EXPECT_GE(breaks.cut, killed);
    EXPECT_GE(breaks.restored, breaks.cut);
    EXPECT_FALSE(breaks.moved);
    EXPECT_EQ(redis::GlobalStats().controlGaps.load(), gapsBefore + 1);
    EXPECT_EQ(redis::GlobalStats().controlLastGapNanos.load(),
              static_cast<uint64_t>(std::chrono::nanoseconds(breaks.restored - breaks.cut).count()));
  });
  EXPECT_NE(err.text().find("discarding bad subscription connection"), std::string::npos) << err.text();
}

TEST(RedisClient, FullQueueDropsEventsAfterTheWait) {
  Cluster cluster({.startMaster = true, .replica = false, .sentinels = 1});
  FdCapture err(STDERR_FILENO);
  RunAsync([&](asio::any_io_executor ex) -> asio::awaitable<void> {
    auto opt = OptionsFor(cluster);
    opt.queueSize = 2;
    opt.queueFullWait = 100ms;
    auto client = redis::NewFailoverClient(ex, opt);
    std::vector<std::string> patterns{"trunks:*", "users:*"};
    auto rawQueue = client->PSubscribeQueue(patterns);
    int port = cluster.masterPort();
    CO_ASSERT_TRUE(co_await EventuallyAsync([&]() -> asio::awaitable<bool> {
      co_return cluster.command(port, {"PUBSUB", "NUMPAT"}).integer == 2;
    }));
    for (int i = 1; i <= 6; ++i) cluster.publish(port, "trunks:q", std::to_string(i));
    // Nobody takes from the queue: events 3..6 each wait for room, then are dropped.
    bool dropped =
        co_await EventuallyAsync([&]() -> asio::awaitable<bool> { co_return err.count("is dropped") == 4; });
    EXPECT_TRUE(dropped) << err.text();
    cluster.publish(port, "trunks:q", "7");
    Collector queue(ex, rawQueue);
    std::vector<std::string> got;
    for (int i = 0; i < 3; ++i) {
      auto m = co_await queue.next(5s);
      CO_ASSERT_TRUE(m.has_value());
      got.push_back(m->payload);
    }
    EXPECT_EQ(got, (std::vector<std::string>{"1", "2", "7"}));
  });
  EXPECT_NE(err.text().find("message on channel \"trunks:q\" is dropped"), std::string::npos) << err.text();
}

// A waiting Receive ends with an error when its subscription or its client is closed.
TEST(RedisClient, ClosingEndsAWaitingReceive) {
  Cluster cluster({.startMaster = true, .replica = false, .sentinels = 1});
  RunAsync([&](asio::any_io_executor ex) -> asio::awaitable<void> {
    for (bool closeClient : {false, true}) {
      auto client = redis::NewFailoverClient(ex, OptionsFor(cluster));
      std::vector<std::string> patterns{"users:*"};
      auto sub = co_await client->PSubscribe(patterns);
      auto notice = co_await sub->Receive();
      CO_ASSERT_TRUE(notice.ok());
      EXPECT_EQ(notice->kind, Message::Kind::Notice);
      EXPECT_EQ(notice->notice, "psubscribe");
      EXPECT_EQ(notice->pattern, "users:*");
      EXPECT_EQ(notice->count, 1);
      cluster.publish(cluster.masterPort(), "users:9", "hello");
      auto msg = co_await sub->Receive();
      CO_ASSERT_TRUE(msg.ok());
      EXPECT_EQ(msg->kind, Message::Kind::Message);
      EXPECT_EQ(msg->channel, "users:9");
      EXPECT_EQ(msg->payload, "hello");

      auto ended = std::make_shared<std::optional<Result<Message>>>();
      asio::co_spawn(
          ex, [sub, ended]() -> asio::awaitable<void> { ended->emplace(co_await sub->Receive()); },
          asio::detached);
      co_await Sleep(100ms);
      EXPECT_FALSE(ended->has_value());
      if (closeClient) {
        EXPECT_TRUE(client->Close().ok());
      } else {
        sub->Close();
      }
      CO_ASSERT_TRUE(
          co_await EventuallyAsync([&]() -> asio::awaitable<bool> { co_return ended->has_value(); }, 5s));
      EXPECT_FALSE((*ended)->ok()) << "close client: " << closeClient;
      auto after = co_await sub->Receive();
      EXPECT_FALSE(after.ok());
      if (closeClient) {
        auto get = co_await client->Get("users:9");
        CO_ASSERT_TRUE(!get.ok());
        EXPECT_EQ(get.error().message, "redis: client is closed");
      }
    }
  });
}

// Redis ends a subscription: by CLIENT KILL (its FIN reaches the socket) or, for a subscriber
// that does not read, by dropping it behind megabytes the socket has not taken in yet.
TEST(RedisClient, PeerClosedSeesTheSubscriptionDropped) {
  Cluster cluster({.startMaster = true, .replica = false, .sentinels = 1});
  // Patterns, not pubsub clients: the Sentinel's hello subscription (a channel) is a pubsub client
  // too, and it comes back once CLIENT KILL has taken it, a second after its last connect.
  auto subscribers = [&] { return cluster.command(cluster.masterPort(), {"PUBSUB", "NUMPAT"}).integer; };
  RunAsync([&](asio::any_io_executor ex) -> asio::awaitable<void> {
    for (bool flood : {false, true}) {
      auto client = redis::NewFailoverClient(ex, OptionsFor(cluster));
      std::vector<std::string> patterns{"users:*"};
      auto sub = co_await client->PSubscribe(patterns);
      auto notice = co_await sub->Receive();
      CO_ASSERT_TRUE(notice.ok());
      const Result<bool> before = co_await sub->PeerClosed();
      EXPECT_TRUE(before.ok() && !*before);
      if (flood) {
        cluster.command(cluster.masterPort(),
                        {"CONFIG", "SET", "client-output-buffer-limit", "pubsub 1mb 256kb 1"});
        const std::string payload(4000, 'x');
        for (int i = 0; i < 40000 && subscribers() > 0; ++i)
          cluster.publish(cluster.masterPort(), "users:1", payload);
        CO_ASSERT_TRUE(subscribers() == 0);
      } else {
        cluster.command(cluster.masterPort(), {"CLIENT", "KILL", "TYPE", "pubsub"});
      }
      const bool seen = co_await EventuallyAsync(
          [&]() -> asio::awaitable<bool> {
            const Result<bool> gone = co_await sub->PeerClosed();
            co_return gone.ok() && *gone;
          },
          5s);
      EXPECT_TRUE(seen) << "flood: " << flood;
      sub->Close();
      const Result<bool> afterClose = co_await sub->PeerClosed();
      EXPECT_TRUE(afterClose.ok() && !*afterClose);
      (void)client->Close();
    }
  });
}

// SENTINEL FAILOVER: the switch notice closes the subscription, commands and the control
// subscription move to the new master.
TEST(RedisClient, FailoverMovesEverythingToTheNewMaster) {
  Cluster cluster;
  FdCapture err(STDERR_FILENO);
  RunAsync([&](asio::any_io_executor ex) -> asio::awaitable<void> {
    auto client = redis::NewFailoverClient(ex, OptionsFor(cluster));
    CO_ASSERT_TRUE((co_await client->SetEx("trunks:f", 100, "before")).ok());
    std::vector<std::string> patterns{"trunks:*", "users:*"};
    auto raw = client->PSubscribeQueue(patterns);
    Collector queue(ex, raw);
    std::vector<std::string> subPatterns{"trunks:*"};
    auto sub = co_await client->PSubscribe(subPatterns);
    CO_ASSERT_TRUE((co_await sub->Receive()).ok());
    auto ended = std::make_shared<std::optional<Result<Message>>>();
    asio::co_spawn(
        ex, [sub, ended]() -> asio::awaitable<void> { ended->emplace(co_await sub->Receive()); },
        asio::detached);

    cluster.failover();
    int newPort = cluster.replicaPort();
    CO_ASSERT_TRUE(
        co_await EventuallyAsync([&]() -> asio::awaitable<bool> { co_return ended->has_value(); }));
    EXPECT_FALSE((*ended)->ok());

    // Commands that fail on the way are retried; in the end they land on the new master.
    bool written = co_await EventuallyAsync([&]() -> asio::awaitable<bool> {
      auto st = co_await client->SetEx("trunks:f", 100, "after");
      co_return st.ok() && cluster.command(newPort, {"GET", "trunks:f"}).str == "after";
    });
    EXPECT_TRUE(written);
    bool subscribed = co_await EventuallyAsync([&]() -> asio::awaitable<bool> {
      cluster.publish(newPort, "users:new", "on new master");
      auto m = co_await queue.next(50ms);
      co_return m && m->payload == "on new master";
    });
    EXPECT_TRUE(subscribed);
    // A switch the client learnt of moves the subscription without a break: the new master's is
    // made before the old one is read to its end.
    EXPECT_EQ(raw->BreakHistory().count, 0u);
  });
  EXPECT_NE(
      err.text().find("new master \"mymaster\" addr=127.0.0.1:" + std::to_string(cluster.replicaPort())),
      std::string::npos)
      << err.text();
}

// What the old master had sent the control subscription before a switch, which Redis counted as
// received, still comes out of the queue, in order and before anything from the new master, also
// when the queue was full and most of it still waited in the socket.
TEST(RedisClient, FailoverKeepsWhatTheOldMasterSentTheQueue) {
  Cluster cluster;
  RunAsync([&](asio::any_io_executor ex) -> asio::awaitable<void> {
    auto opt = OptionsFor(cluster);
    opt.queueSize = 10;
    auto client = redis::NewFailoverClient(ex, opt);
    std::vector<std::string> patterns{"trunks:*", "users:*"};
    auto queue = client->PSubscribeQueue(patterns);
    const int oldPort = cluster.masterPort();
    auto numpat = [&](int port) { return cluster.command(port, {"PUBSUB", "NUMPAT"}).integer; };
    CO_ASSERT_TRUE(
        co_await EventuallyAsync([&]() -> asio::awaitable<bool> { co_return numpat(oldPort) == 2; }));

    // Nobody takes from the queue yet: its reader waits for room, the rest stays unread.
    constexpr int kSent = 2000;
    const std::string filler(1000, 'x');
    for (int i = 0; i < kSent; ++i) {
      auto taken = cluster.command(oldPort, {"PUBLISH", "trunks:" + std::to_string(i), filler});
      CO_ASSERT_TRUE(taken.integer == 1);
    }
    cluster.failover();
    const int newPort = cluster.replicaPort();
    Collector got(ex, queue);
    for (int i = 0; i < kSent; ++i) {
      auto m = co_await got.next(5s);
      if (!m || m->channel != "trunks:" + std::to_string(i)) {
        ADD_FAILURE() << "message " << i << " of " << kSent << ": " << (m ? m->channel : "lost");
        co_return;
      }
    }
    bool after = co_await EventuallyAsync([&]() -> asio::awaitable<bool> {
      cluster.publish(newPort, "users:new", "on new master");
      auto m = co_await got.next(50ms);
      co_return m && m->payload == "on new master";
    });
    EXPECT_TRUE(after);
    EXPECT_EQ(numpat(oldPort), 0) << "the old master still serves the subscription";
    EXPECT_TRUE(client->Close().ok());
  });
}

// Redis away at start: commands fail (soon at once, after the pool's worth of failed dials),
// the control subscription keeps trying, and both work once the master is up.
TEST(RedisClient, MasterDownAtStartComesUpLater) {
  Cluster cluster({.startMaster = false, .replica = false, .sentinels = 1});
  RunAsync([&](asio::any_io_executor ex) -> asio::awaitable<void> {
    auto opt = OptionsFor(cluster);
    opt.poolSize = 2;
    opt.maxRetries = 0;
    auto client = redis::NewFailoverClient(ex, opt);
    std::vector<std::string> patterns{"trunks:*", "users:*"};
    auto raw = client->PSubscribeQueue(patterns);
    Collector queue(ex, raw);
    for (int i = 0; i < 4; ++i) {
      auto got = co_await client->Get("trunks:x");
      CO_ASSERT_TRUE(!got.ok());
      EXPECT_NE(got.error().message.find(std::to_string(cluster.masterPort())), std::string::npos)
          << got.error().message;
    }
    cluster.startMaster();
    bool up = co_await EventuallyAsync(
        [&]() -> asio::awaitable<bool> { co_return (co_await client->SetEx("trunks:x", 100, "up")).ok(); });
    EXPECT_TRUE(up);
    bool subscribed = co_await EventuallyAsync([&]() -> asio::awaitable<bool> {
      cluster.publish(cluster.masterPort(), "trunks:x", "live");
      auto m = co_await queue.next(50ms);
      co_return m && m->payload == "live";
    });
    EXPECT_TRUE(subscribed);
    // Failed attempts before the first subscription heard nothing: no break.
    EXPECT_EQ(raw->BreakHistory().count, 0u);
  });
}

}  // namespace
}  // namespace realtime::testing
