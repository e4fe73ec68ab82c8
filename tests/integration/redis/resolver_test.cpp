// Finding and dialing the master: authentication towards Redis and the Sentinels, several
// Sentinel addresses, and lookups whose callers go away while others wait for them.
#include "lib/redis/resolver.hpp"

#include <gtest/gtest.h>

#include <csignal>

#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>

#include "lib/redis/conn.hpp"
#include "tests/integration/redis/async_test.hpp"
#include "tests/integration/redis/cluster.hpp"
#include "tests/integration/redis/listener.hpp"

namespace realtime::testing {
namespace {

using namespace std::chrono_literals;

asio::awaitable<Result<std::string>> roundTrip(redis::Conn& conn, std::vector<std::string> args) {
  redis::Command cmd(args);
  auto reply = co_await conn.roundTrip(cmd.bytes(), 2s, 2s);
  if (!reply) co_return reply.error();
  co_return reply->str;
}

struct AuthCase {
  std::string name;
  std::string user;
  std::string password;
  std::string sentinelPassword;
  std::string whoami;  // empty: the dial fails
  std::string error;   // a text the failure holds
};

TEST(RedisResolver, AuthenticatesTowardsRedisAndSentinels) {
  const std::string serverSecret = "srv-Secret-1";
  const std::string aclSecret = "acl-Secret-2";
  const std::string sentinelSecret = "snt-Secret-3";
  Cluster cluster({.startMaster = true,
                   .replica = false,
                   .sentinels = 1,
                   .password = serverSecret,
                   .aclUser = "svc",
                   .aclPassword = aclSecret,
                   .sentinelPassword = sentinelSecret});
  std::vector<AuthCase> cases{
      {"ACL user", "svc", aclSecret, sentinelSecret, "svc", ""},
      {"password alone", "", serverSecret, sentinelSecret, "default", ""},
      {"wrong password", "svc", "not-" + aclSecret, sentinelSecret, "", "WRONGPASS"},
      {"no password", "", "", sentinelSecret, "", "NOAUTH"},
      {"no Sentinel password", "svc", aclSecret, "", "", "all sentinels"},
      {"wrong Sentinel password", "svc", aclSecret, "not-" + sentinelSecret, "", "all sentinels"},
  };
  FdCapture err(STDERR_FILENO);
  RunAsync([&](asio::any_io_executor ex) -> asio::awaitable<void> {
    for (const auto& c : cases) {
      auto opt = OptionsFor(cluster);
      opt.username = c.user;
      opt.password = c.password;
      opt.sentinelPassword = c.sentinelPassword;
      opt.db = 2;  // SELECT needs the AUTH before it
      auto resolver = std::make_shared<redis::Resolver>(ex, opt, 10);
      auto conn = co_await resolver->dialMaster();
      std::string failure;
      if (conn) {
        // Without a password Redis refuses the first command that needs one.
        std::vector<std::string> whoami{"ACL", "WHOAMI"};
        auto who = co_await roundTrip(**conn, whoami);
        std::vector<std::string> info{"CLIENT", "INFO"};
        auto client = co_await roundTrip(**conn, info);
        if (who && who->find("NOAUTH") == std::string::npos) {
          EXPECT_EQ(*who, c.whoami) << c.name;
          EXPECT_NE(client->find(" db=2 "), std::string::npos) << c.name << ": " << *client;
        } else {
          failure = who ? *who : who.error().message;
        }
      } else {
        failure = conn.error().message;
      }
      if (c.whoami.empty()) {
        EXPECT_NE(failure.find(c.error), std::string::npos) << c.name << ": " << failure;
      } else {
        EXPECT_EQ(failure, "") << c.name;
      }
      for (const auto& secret : {serverSecret, aclSecret, sentinelSecret}) {
        EXPECT_EQ(failure.find(secret), std::string::npos) << c.name;
      }
      resolver->close();
    }
  });
  for (const auto& secret : {serverSecret, aclSecret, sentinelSecret}) {
    EXPECT_EQ(err.text().find(secret), std::string::npos) << err.text();
  }
}

// Sentinels are tried in the given order; one that is down or never answers is passed over, and
// the one that answered keeps serving: one lookup connection and one switch watch, however many
// dials.
TEST(RedisResolver, PassesOverSentinelsThatDoNotAnswer) {
  Cluster cluster({.startMaster = true, .replica = false, .sentinels = 1});
  Listener silent(64);  // connections complete and are never answered
  const std::string down = "127.0.0.1:" + std::to_string(FreePort());
  FdCapture err(STDERR_FILENO);
  RunAsync([&](asio::any_io_executor ex) -> asio::awaitable<void> {
    auto opt = OptionsFor(cluster);
    opt.readTimeout = 300ms;
    opt.sentinelAddrs = {down, silent.addr(), cluster.sentinelAddr(0)};
    auto resolver = std::make_shared<redis::Resolver>(ex, opt, 10);
    std::vector<std::shared_ptr<redis::Conn>> conns;
    for (int i = 0; i < 5; ++i) {
      auto conn = co_await resolver->dialMaster();
      CO_ASSERT_TRUE(conn.ok());
      conns.push_back(*conn);
    }
    auto ours = [&] { return cluster.unnamedClients(cluster.sentinelPort(0)); };
    CO_ASSERT_TRUE(co_await EventuallyAsync([&]() -> asio::awaitable<bool> { co_return ours() == 2; }, 5s));
    resolver->close();
    for (auto& conn : conns) EXPECT_FALSE(conn->isOpen());
    CO_ASSERT_TRUE(co_await EventuallyAsync([&]() -> asio::awaitable<bool> { co_return ours() == 0; }, 5s));
  });
  EXPECT_NE(err.text().find(down + " does not answer"), std::string::npos) << err.text();
  EXPECT_NE(err.text().find(silent.addr() + " does not answer"), std::string::npos) << err.text();
}

// Callers waiting for a lookup that another caller runs are answered even when that caller is
// cancelled, and nothing touches a waiter whose coroutine frame was destroyed.
TEST(RedisResolver, LookupSurvivesCallersThatGoAway) {
  using namespace asio::experimental::awaitable_operators;
  Cluster cluster({.startMaster = true, .replica = false, .sentinels = 1});
  Listener silent(64);  // connections complete and are never answered
  auto opt = OptionsFor(cluster);
  opt.readTimeout = 500ms;
  opt.sentinelAddrs = {silent.addr(), cluster.sentinelAddr(0)};
  FdCapture err(STDERR_FILENO);
  RunAsync([&](asio::any_io_executor ex) -> asio::awaitable<void> {
    auto resolver = std::make_shared<redis::Resolver>(ex, opt, 10);
    auto waiting = std::make_shared<std::optional<Result<std::string>>>();
    // The first caller hangs on the silent Sentinel, the second waits for its answer.
    asio::co_spawn(
        ex,
        [resolver]() -> asio::awaitable<void> { (void)co_await (resolver->masterAddr() || Sleep(100ms)); },
        asio::detached);
    asio::co_spawn(
        ex,
        [resolver, waiting]() -> asio::awaitable<void> { waiting->emplace(co_await resolver->masterAddr()); },
        asio::detached);
    CO_ASSERT_TRUE(
        co_await EventuallyAsync([&]() -> asio::awaitable<bool> { co_return waiting->has_value(); }, 5s));
    EXPECT_TRUE(waiting->value().ok()) << waiting->value().error().message;
    resolver->close();
  });
  // Frames destroyed with their io_context while one runs the lookup and others wait for it: the
  // last one to go takes the resolver with it, which must not wake a waiter already gone.
  for (int round = 0; round < 3; ++round) {
    asio::io_context io;
    {
      auto resolver = std::make_shared<redis::Resolver>(io.get_executor(), opt, 10);
      for (int i = 0; i < 3; ++i) {
        asio::co_spawn(
            io, [resolver]() -> asio::awaitable<void> { (void)co_await resolver->masterAddr(); },
            asio::detached);
      }
    }
    io.run_for(std::chrono::milliseconds(50 + 100 * round));
  }
}

// With the master away, failed dials hand over to a background dial that asks the kept Sentinel
// connection once a second. A close while that question waits (the last client of the machinery
// gone) drops the connection; the read under way ends without touching freed memory (the
// sanitizer round sees it) and the background dial lets go of the resolver.
TEST(RedisResolver, CloseWhileTheBackgroundDialAsksTheSentinel) {
  Cluster cluster({.startMaster = false, .replica = false, .sentinels = 1});
  const int sentinel = cluster.sentinelPort(0);
  struct Resume {
    Cluster& cluster;
    int port;
    ~Resume() { cluster.signalServer(port, SIGCONT); }
  } resume{cluster, sentinel};
  RunAsync([&](asio::any_io_executor ex) -> asio::awaitable<void> {
    auto opt = OptionsFor(cluster);
    // No read limit, so the question waits for ever, and a short connect limit whose timer has
    // long fired: nothing but the resolver keeps the connection's memory.
    opt.readTimeout = 0ms;
    opt.sentinelConnectTimeout = 200ms;
    auto resolver = std::make_shared<redis::Resolver>(ex, opt, 1);
    std::weak_ptr<redis::Resolver> weak = resolver;
    // Refused: the first failure already passes the budget of one.
    auto conn = co_await resolver->dialMaster();
    CO_ASSERT_TRUE(!conn.ok());
    // The next question of the background dial, a second after its first, gets no answer.
    cluster.signalServer(sentinel, SIGSTOP);
    co_await Sleep(1500ms);
    resolver->close();
    resolver.reset();
    CO_ASSERT_TRUE(
        co_await EventuallyAsync([&]() -> asio::awaitable<bool> { co_return weak.expired(); }, 5s));
  });
}

}  // namespace
}  // namespace realtime::testing
