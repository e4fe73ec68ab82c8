// Subscriptions on replicas (Options::subscribeReplicas): which replicas Sentinel's list offers,
// subscriptions spread over them by executor and fed by what the master publishes, commands and
// hang-up questions on the right node, a lost replica, no replica at all, and a master switch.
#include "lib/redis/resolver.hpp"

#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <array>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <iostream>
#include <regex>

#include "lib/redis/client.hpp"
#include "tests/integration/redis/async_test.hpp"
#include "tests/integration/redis/cluster.hpp"

namespace realtime::testing {
namespace {

using namespace std::chrono_literals;
using redis::Message;
using redis::Reply;

Reply text(std::string s) { return Reply{.type = Reply::Type::String, .str = std::move(s)}; }

// One entry of a SENTINEL replicas reply from name, value pairs.
Reply entry(std::initializer_list<std::pair<std::string, std::string>> fields) {
  Reply r{.type = Reply::Type::Array};
  for (const auto& [name, value] : fields) {
    r.elements.push_back(text(name));
    r.elements.push_back(text(value));
  }
  return r;
}

Reply healthy(const std::string& port) {
  return entry({{"ip", "127.0.0.1"}, {"port", port}, {"flags", "slave"}, {"master-link-status", "ok"}});
}

TEST(RedisReplicas, HealthyReplicasOfASentinelReply) {
  struct Case {
    std::string name;
    std::vector<Reply> entries;
    std::vector<std::string> want;
    std::string why;
  };
  const std::vector<Case> cases = {
      {"none listed", {}, {}, "the Sentinel lists none"},
      {"sorted, once each",
       {healthy("7002"), healthy("7001"), healthy("7002")},
       {"127.0.0.1:7001", "127.0.0.1:7002"},
       ""},
      {"subjectively down",
       {entry(
            {{"ip", "127.0.0.1"}, {"port", "7001"}, {"flags", "s_down,slave"}, {"master-link-status", "ok"}}),
        healthy("7002")},
       {"127.0.0.1:7002"},
       ""},
      {"objectively down, disconnected, link in error",
       {entry({{"ip", "127.0.0.1"}, {"port", "7001"}, {"flags", "slave,o_down"}}),
        entry({{"ip", "127.0.0.1"}, {"port", "7002"}, {"flags", "slave,disconnected"}}),
        entry({{"ip", "127.0.0.1"}, {"port", "7003"}, {"flags", "slave"}, {"master-link-status", "err"}})},
       {},
       "none of the 3 listed is healthy"},
      {"an IPv6 host, a priority of 0 (never promoted) is fine",
       {entry({{"ip", "::1"}, {"port", "7001"}, {"flags", "slave"}, {"slave-priority", "0"}})},
       {"[::1]:7001"},
       ""},
      {"an entry without an address is no replica",
       {entry({{"flags", "slave"}})},
       {},
       "the Sentinel lists none"},
  };
  for (const auto& c : cases) {
    std::string why;
    EXPECT_EQ(redis::HealthyReplicas(Reply{.type = Reply::Type::Array, .elements = c.entries}, why), c.want)
        << c.name;
    EXPECT_EQ(why, c.why) << c.name;
  }
  std::string why;
  EXPECT_TRUE(redis::HealthyReplicas(text("OK"), why).empty());
  EXPECT_EQ(why, "unexpected reply to SENTINEL replicas");
}

// How often a node ran CLIENT LIST since its statistics were last reset.
long clientListCalls(Cluster& cluster, int port) {
  std::smatch m;
  const std::string stats = cluster.command(port, {"INFO", "commandstats"}).str;
  if (!std::regex_search(stats, m, std::regex(R"(cmdstat_client\|list:calls=(\d+))"))) return 0;
  return std::stol(m[1].str());
}

// A subscription confirmed and then fed by the master: the first published message it receives.
asio::awaitable<bool> receivesFromMaster(Cluster& cluster, redis::Subscription& sub, std::string channel) {
  auto confirmed = co_await sub.Receive();
  if (!confirmed || confirmed->notice != "psubscribe") co_return false;
  cluster.publish(cluster.masterPort(), channel, "from the master");
  auto msg = co_await sub.Receive();
  co_return msg && msg->kind == Message::Kind::Message && msg->payload == "from the master";
}

// A subscription of `client`, once it received what the master published; null if it did not.
asio::awaitable<std::shared_ptr<redis::Subscription>> subscribedOn(Cluster& cluster,
                                                                   std::shared_ptr<redis::Client> client,
                                                                   std::string pattern, std::string channel) {
  std::vector<std::string> patterns{std::move(pattern)};
  auto sub = co_await client->PSubscribe(std::move(patterns));
  if (!co_await receivesFromMaster(cluster, *sub, std::move(channel))) sub.reset();
  co_return sub;
}

redis::Options replicaOptions(const Cluster& cluster, std::shared_ptr<std::vector<std::string>> notices) {
  auto opt = OptionsFor(cluster);
  opt.subscribeReplicas = true;
  opt.notice = [notices](const std::string& line) { notices->push_back(line); };
  return opt;
}

// The clients of two executors subscribe one on each replica, nothing on the master, and receive
// what is published on the master; their commands go to the master (a replica would refuse the
// write), and the hang-up question goes to the replica that holds the subscription.
TEST(RedisReplicas, SubscriptionsSpreadOverReplicasAndCommandsStayOnTheMaster) {
  Cluster cluster({.startMaster = true, .replica = true, .secondReplica = true, .sentinels = 1});
  cluster.waitHealthyReplicas(2);
  auto notices = std::make_shared<std::vector<std::string>>();
  const auto opt = replicaOptions(cluster, notices);
  const std::array<int, 2> replicas{cluster.replicaPort(), cluster.secondReplicaPort()};
  RunAsync([&](asio::any_io_executor ex) -> asio::awaitable<void> {
    auto other = asio::any_io_executor(asio::make_strand(ex));
    auto a = redis::NewSharedFailoverClient(ex, opt);
    auto b = redis::NewSharedFailoverClient(other, opt);
    auto subA = co_await subscribedOn(cluster, a, "trunks:a:*", "trunks:a:1");
    auto subB = co_await asio::co_spawn(other, subscribedOn(cluster, b, "trunks:b:*", "trunks:b:1"),
                                        asio::use_awaitable);
    CO_ASSERT_TRUE(subA && subB);

    EXPECT_EQ(cluster.unnamedClients(cluster.masterPort(), "pubsub"), 0);
    for (int port : replicas) EXPECT_EQ(cluster.unnamedClients(port, "pubsub"), 1) << "replica " << port;
    EXPECT_EQ(*notices, std::vector<std::string>{"Subscriptions go to replicas of master \"mymaster\""});

    EXPECT_TRUE((co_await a->SetEx("replica-test", 60, "v")).ok());
    auto got = co_await a->Get("replica-test");
    CO_ASSERT_TRUE(got.ok() && got->has_value());
    EXPECT_EQ(**got, "v");

    for (int port : {cluster.masterPort(), replicas[0], replicas[1]})
      cluster.command(port, {"CONFIG", "RESETSTAT"});
    auto goneA = co_await subA->PeerClosed();
    auto goneB = co_await asio::co_spawn(other, subB->PeerClosed(), asio::use_awaitable);
    EXPECT_TRUE(goneA.ok() && !*goneA);
    EXPECT_TRUE(goneB.ok() && !*goneB);
    EXPECT_EQ(clientListCalls(cluster, cluster.masterPort()), 0);
    for (int port : replicas) EXPECT_EQ(clientListCalls(cluster, port), 1) << "replica " << port;
    subA->Close();
    subB->Close();
    (void)a->Close();
    co_await asio::co_spawn(
        other,
        [&]() -> asio::awaitable<void> {
          (void)b->Close();
          co_return;
        },
        asio::use_awaitable);
  });
}

// The replica that holds a subscription dies: the subscription fails, and the next one goes to the
// other replica at once (Sentinel still lists the dead one for a while), not to the master.
TEST(RedisReplicas, LostReplicaEndsItsSubscriptionAndTheNextGoesToAnother) {
  Cluster cluster({.startMaster = true, .replica = true, .secondReplica = true, .sentinels = 1});
  cluster.waitHealthyReplicas(2);
  auto notices = std::make_shared<std::vector<std::string>>();
  const auto opt = replicaOptions(cluster, notices);
  FdCapture err(STDERR_FILENO);
  RunAsync([&](asio::any_io_executor ex) -> asio::awaitable<void> {
    auto client = redis::NewSharedFailoverClient(ex, opt);
    std::vector<std::string> patterns{"users:*"};
    auto first = co_await client->PSubscribe(patterns);
    CO_ASSERT_TRUE((co_await first->Receive()).ok());
    const int holder = cluster.unnamedClients(cluster.replicaPort(), "pubsub") == 1
                           ? cluster.replicaPort()
                           : cluster.secondReplicaPort();
    const int survivor =
        holder == cluster.replicaPort() ? cluster.secondReplicaPort() : cluster.replicaPort();
    CO_ASSERT_TRUE(cluster.unnamedClients(holder, "pubsub") == 1);
    // Reaped, not just signalled: the subscription's reset alone does not mean the port refuses.
    cluster.killServer(holder);
    auto lost = co_await first->Receive();
    CO_ASSERT_TRUE(!lost.ok());
    EXPECT_EQ(lost.error().kind, ErrorKind::ConnectionLost) << lost.error().message;

    auto next = co_await client->PSubscribe(patterns);
    EXPECT_TRUE(co_await receivesFromMaster(cluster, *next, std::string("users:1")));
    EXPECT_EQ(cluster.unnamedClients(survivor, "pubsub"), 1);
    EXPECT_EQ(cluster.unnamedClients(cluster.masterPort(), "pubsub"), 0);
    (void)client->Close();
  });
  EXPECT_EQ(*notices, std::vector<std::string>{"Subscriptions go to replicas of master \"mymaster\""});
  // The library's own lines (which node each dial reached) tell a failure's story.
  if (HasFailure()) std::cout << "Captured standard error:\n" << err.text();
}

// Without a replica the subscription goes to the master, and the notice says why.
TEST(RedisReplicas, NoReplicaFallsBackToTheMasterSayingSo) {
  Cluster cluster({.startMaster = true, .replica = false, .sentinels = 1});
  auto notices = std::make_shared<std::vector<std::string>>();
  const auto opt = replicaOptions(cluster, notices);
  RunAsync([&](asio::any_io_executor ex) -> asio::awaitable<void> {
    auto client = redis::NewSharedFailoverClient(ex, opt);
    auto sub = co_await subscribedOn(cluster, client, "users:*", "users:1");
    EXPECT_TRUE(sub);
    EXPECT_EQ(cluster.unnamedClients(cluster.masterPort(), "pubsub"), 1);
    // Said once, not per subscription.
    std::vector<std::string> patterns{"trunks:*"};
    auto again = co_await client->PSubscribe(patterns);
    EXPECT_TRUE((co_await again->Receive()).ok());
    (void)client->Close();
  });
  EXPECT_EQ(*notices,
            std::vector<std::string>{
                "Subscriptions go to the master \"mymaster\": no healthy replica (the Sentinel lists none)"});
}

// A master switch reconfigures the replicas: a subscription on one ends, as on the old master.
TEST(RedisReplicas, MasterSwitchEndsReplicaSubscriptions) {
  Cluster cluster({.startMaster = true, .replica = true, .sentinels = 3});
  cluster.waitHealthyReplicas(1);
  auto notices = std::make_shared<std::vector<std::string>>();
  const auto opt = replicaOptions(cluster, notices);
  RunAsync([&](asio::any_io_executor ex) -> asio::awaitable<void> {
    auto client = redis::NewSharedFailoverClient(ex, opt);
    auto sub = co_await subscribedOn(cluster, client, "users:*", "users:1");
    CO_ASSERT_TRUE(sub);
    CO_ASSERT_TRUE(cluster.unnamedClients(cluster.replicaPort(), "pubsub") == 1);
    auto ended = std::make_shared<std::optional<Result<Message>>>();
    asio::co_spawn(
        ex, [sub, ended]() -> asio::awaitable<void> { ended->emplace(co_await sub->Receive()); },
        asio::detached);
    cluster.failover();
    CO_ASSERT_TRUE(
        co_await EventuallyAsync([&]() -> asio::awaitable<bool> { co_return ended->has_value(); }, 20s));
    EXPECT_FALSE(ended->value().ok());
    (void)client->Close();
  });
}

}  // namespace
}  // namespace realtime::testing
