// The command pool: its bound, its wait for a free connection, the retries and the kinds of its
// failures, and waiters that go away.
#include "lib/redis/pool.hpp"

#include <gtest/gtest.h>

#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "lib/redis/client.hpp"
#include "lib/redis/resolver.hpp"
#include "tests/integration/redis/async_test.hpp"
#include "tests/integration/redis/cluster.hpp"

namespace realtime::testing {
namespace {

using namespace std::chrono_literals;

TEST(RedisPool, HoldsAtMostItsSizeAndWaitsForAFreeConnection) {
  Cluster cluster({.startMaster = true, .replica = false, .sentinels = 1});
  RunAsync([&](asio::any_io_executor ex) -> asio::awaitable<void> {
    auto opt = OptionsFor(cluster);
    auto resolver = std::make_shared<redis::Resolver>(ex, opt, 2);
    auto pool = std::make_shared<redis::Pool>(resolver, 2);
    auto done = std::make_shared<int>(0);
    auto peak = std::make_shared<long>(0);
    for (int i = 0; i < 6; ++i) {
      asio::co_spawn(
          ex,
          [pool, done, i]() -> asio::awaitable<void> {
            std::vector<std::string> args{"BLPOP", "users:empty" + std::to_string(i), "0.2"};
            auto reply = co_await pool->exec(args);
            EXPECT_TRUE(reply.ok() && reply->type == redis::Reply::Type::Nil);
            ++*done;
          },
          asio::detached);
    }
    CO_ASSERT_TRUE(co_await EventuallyAsync(
        [&]() -> asio::awaitable<bool> {
          *peak = std::max(*peak, cluster.unnamedClients(cluster.masterPort(), "normal"));
          co_return *done == 6;
        },
        10s));
    EXPECT_LE(*peak, 2);
    EXPECT_LE(pool->total(), 2);

    // A command that finds no free connection within the pool's wait gives up, as a time-out.
    opt.poolTimeout = 100ms;
    auto small = std::make_shared<redis::Pool>(std::make_shared<redis::Resolver>(ex, opt, 1), 1);
    asio::co_spawn(
        ex,
        [small]() -> asio::awaitable<void> {
          std::vector<std::string> args{"BLPOP", "users:hold", "1"};
          (void)co_await small->exec(args);
        },
        asio::detached);
    co_await Sleep(50ms);
    std::vector<std::string> get{"GET", "users:x"};
    auto waited = co_await small->exec(get);
    CO_ASSERT_TRUE(!waited.ok());
    EXPECT_EQ(waited.error().message, "redis: connection pool timeout");
    EXPECT_EQ(waited.error().kind, ErrorKind::Timeout);
  });
}

// What a caller can tell from a failure without reading its text.
TEST(RedisPool, FailuresCarryTheirKind) {
  Cluster cluster({.startMaster = true, .replica = false, .sentinels = 1});
  RunAsync([&](asio::any_io_executor ex) -> asio::awaitable<void> {
    auto opt = OptionsFor(cluster);
    opt.maxRetries = 0;
    opt.readTimeout = 200ms;
    auto client = redis::NewFailoverClient(ex, opt);
    cluster.command(cluster.masterPort(), {"RPUSH", "users:list", "a"});

    auto wrongType = co_await client->Get("users:list");
    CO_ASSERT_TRUE(!wrongType.ok());
    EXPECT_EQ(wrongType.error().kind, ErrorKind::ServerReply) << wrongType.error().message;

    std::vector<std::string> slow{"BLPOP", "users:none", "1"};
    auto late = co_await client->Command(slow);
    CO_ASSERT_TRUE(!late.ok());
    EXPECT_EQ(late.error().kind, ErrorKind::Timeout) << late.error().message;

    auto lostOpt = opt;
    lostOpt.sentinelAddrs = {"127.0.0.1:" + std::to_string(FreePort())};
    auto lost = co_await redis::NewFailoverClient(ex, lostOpt)->Get("users:x");
    CO_ASSERT_TRUE(!lost.ok());
    EXPECT_EQ(lost.error().kind, ErrorKind::ConnectionLost) << lost.error().message;

    EXPECT_TRUE(client->Close().ok());
    auto closed = co_await client->Get("users:x");
    CO_ASSERT_TRUE(!closed.ok());
    EXPECT_EQ(closed.error().kind, ErrorKind::Closed);
    EXPECT_EQ(closed.error().message, "redis: client is closed");
  });
}

// A pooled connection that Redis dropped costs the command nothing: it is sent again.
TEST(RedisPool, RetriesOnAConnectionThatBroke) {
  Cluster cluster({.startMaster = true, .replica = false, .sentinels = 1});
  RunAsync([&](asio::any_io_executor ex) -> asio::awaitable<void> {
    auto client = redis::NewFailoverClient(ex, OptionsFor(cluster));
    CO_ASSERT_TRUE((co_await client->SetEx("users:r", 100, "v")).ok());
    for (int i = 0; i < 3; ++i) {
      cluster.command(cluster.masterPort(), {"CLIENT", "KILL", "TYPE", "normal", "SKIPME", "yes"});
      auto got = co_await client->Get("users:r");
      CO_ASSERT_TRUE(got.ok());
      EXPECT_EQ(got->value_or("<nil>"), "v");
    }
  });
}

// Coroutines destroyed with their io_context while one holds the only connection and others
// wait for it: the last frame to go takes the client with it, whose close must not wake a
// waiter that is already gone.
TEST(RedisPool, WaitersDestroyedWhileWaiting) {
  Cluster cluster({.startMaster = true, .replica = false, .sentinels = 1});
  auto opt = OptionsFor(cluster);
  opt.poolSize = 1;
  for (int round = 0; round < 4; ++round) {
    asio::io_context io;
    {
      auto client = redis::NewFailoverClient(io.get_executor(), opt);
      for (int i = 0; i < 3; ++i) {
        asio::co_spawn(
            io,
            [client, i, round]() -> asio::awaitable<void> {
              // Either order: the holder first or a waiter first.
              std::vector<std::string> args{"BLPOP", "users:w" + std::to_string((i + round) % 3), "2"};
              (void)co_await client->Command(args);
            },
            asio::detached);
      }
    }
    io.run_for(300ms);
  }
  // The pool and the server are still fine for a new client.
  RunAsync([&](asio::any_io_executor ex) -> asio::awaitable<void> {
    auto client = redis::NewFailoverClient(ex, opt);
    EXPECT_TRUE((co_await client->SetEx("users:after", 10, "x")).ok());
  });
}

}  // namespace
}  // namespace realtime::testing
