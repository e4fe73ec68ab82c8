// Error replies of Redis (NOPERM, NOAUTH, WRONGPASS) reach the caller with Redis's own text and
// at once, on each path a refusal can take: a subscription's PSUBSCRIBE (and the CLIENT ID before
// it), the CLIENT LIST of the hang-up question, a command of the pool, and the control queue.
#include <gtest/gtest.h>

#include <boost/asio/detached.hpp>

#include "lib/redis/client.hpp"
#include "tests/integration/redis/async_test.hpp"
#include "tests/integration/redis/cluster.hpp"

namespace realtime::testing {
namespace {

using namespace std::chrono_literals;

const std::string kServerSecret = "srv-Secret-7";
const std::string kUserSecret = "usr-Secret-8";

// What a live view's client needs, and nothing more.
const std::vector<std::string> kViewerRules{"resetkeys", "~users:*",    "resetchannels", "&*",
                                            "-@all",     "+psubscribe", "+ping",         "+client|id",
                                            "+keys",     "+mget",       "+get",          "+client|list"};

ClusterOptions withPassword() {
  return {.startMaster = true, .replica = false, .sentinels = 1, .password = kServerSecret};
}

// (Re)makes `user` on the master with the viewer's rules and then `extra`.
void setUser(Cluster& cluster, const std::string& user, const std::vector<std::string>& extra) {
  std::vector<std::string> args{"ACL", "SETUSER", user, "reset", "on", ">" + kUserSecret};
  args.insert(args.end(), kViewerRules.begin(), kViewerRules.end());
  args.insert(args.end(), extra.begin(), extra.end());
  auto reply = cluster.command(cluster.masterPort(), args);
  ASSERT_EQ(reply.str, "OK") << reply.str;
}

// The reason and count of each ACL LOG entry on the master.
std::vector<std::pair<std::string, long long>> aclLog(Cluster& cluster) {
  std::vector<std::pair<std::string, long long>> out;
  for (const auto& entry : cluster.command(cluster.masterPort(), {"ACL", "LOG"}).elements) {
    auto& row = out.emplace_back();
    for (size_t k = 0; k + 1 < entry.elements.size(); k += 2) {
      if (entry.elements[k].str == "reason") row.first = entry.elements[k + 1].str;
      if (entry.elements[k].str == "count") row.second = entry.elements[k + 1].integer;
    }
  }
  return out;
}

// Each row's user misses one right (or its password); the other paths still work for it.
struct Row {
  std::string name;
  std::vector<std::string> extra;  // ACL rules after the viewer's
  std::string password;            // the client's; the user's own when empty
  std::string subscribe;           // what the subscription's failure holds; "" when it works
  std::string hangUp;              // the same for the CLIENT LIST question
  std::string command;             // the same for a GET and a KEYS of the pool
};

// g++ 12 pairs this coroutine frame's sized operator delete with the wrong allocation function
// when it inlines the frame's destruction (both are Asio's recycling allocator): a false positive.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
// One row: a subscription (and its hang-up question when it is confirmed), then a GET and a KEYS.
asio::awaitable<void> tryRow(Cluster& cluster, asio::any_io_executor ex, const Row& row,
                             const std::string& user) {
  auto opt = OptionsFor(cluster);
  opt.username = user;
  opt.password = row.password.empty() ? kUserSecret : row.password;
  // A refusal taken for silence would come back only at this limit, as a time-out.
  opt.readTimeout = 30s;
  auto client = redis::NewFailoverClient(ex, opt);

  std::vector<std::string> patterns{"users:*"};
  auto sub = co_await client->PSubscribe(patterns);
  auto first = co_await sub->Receive();
  if (row.subscribe.empty()) {
    CO_ASSERT_TRUE(first.ok());
    EXPECT_EQ(first->notice, "psubscribe");
    auto gone = co_await sub->PeerClosed();
    if (row.hangUp.empty()) {
      EXPECT_TRUE(gone.ok() && !*gone);
    } else {
      CO_ASSERT_TRUE(!gone.ok());
      EXPECT_EQ(gone.error().kind, ErrorKind::ServerReply);
      EXPECT_NE(gone.error().message.find(row.hangUp), std::string::npos) << gone.error().message;
    }
  } else {
    CO_ASSERT_TRUE(!first.ok());
    EXPECT_EQ(first.error().kind, ErrorKind::ServerReply);
    EXPECT_NE(first.error().message.find(row.subscribe), std::string::npos) << first.error().message;
    auto again = co_await sub->Receive();
    EXPECT_FALSE(again.ok());
  }

  auto got = co_await client->Get("users:1");
  auto keys = co_await client->Keys("users:*");
  if (row.command.empty()) {
    EXPECT_TRUE(got.ok()) << got.error().message;
    EXPECT_TRUE(keys.ok()) << keys.error().message;
  } else {
    Error err = keys.ok() ? Error{} : keys.error();
    if (!got.ok()) err = got.error();
    EXPECT_EQ(err.kind, ErrorKind::ServerReply);
    EXPECT_NE(err.message.find(row.command), std::string::npos) << err.message;
  }
  EXPECT_TRUE(client->Close().ok());
}
#pragma GCC diagnostic pop

TEST(RedisRefusal, ErrorRepliesCarryRedisText) {
  Cluster cluster(withPassword());
  const std::vector<Row> rows{
      {"every right", {}, "", "", "", ""},
      {"channel",
       {"resetchannels", "&users:1"},
       "",
       "NOPERM this user has no permissions to access one of the channels",
       "",
       ""},
      {"CLIENT ID",
       {"-client|id"},
       "",
       "NOPERM this user has no permissions to run the 'client|id' command",
       "",
       ""},
      {"CLIENT LIST",
       {"-client|list"},
       "",
       "",
       "NOPERM this user has no permissions to run the 'client|list' command",
       ""},
      {"KEYS", {"-keys"}, "", "", "", "NOPERM this user has no permissions to run the 'keys' command"},
      {"key",
       {"resetkeys", "~trunks:*"},
       "",
       "",
       "",
       "NOPERM this user has no permissions to access one of the keys"},
      {"password", {}, "not-" + kUserSecret, "WRONGPASS", "", "WRONGPASS"},
  };
  for (size_t i = 0; i < rows.size(); ++i) {
    SCOPED_TRACE(rows[i].name);
    const std::string user = "viewer" + std::to_string(i);
    setUser(cluster, user, rows[i].extra);
    RunAsync([&](asio::any_io_executor ex) { return tryRow(cluster, ex, rows[i], user); });
  }
  // No refusal was tried again: each denial once; the wrong password twice for the subscription
  // (its PSubscribe and the one retry of its first Receive) and once for each command.
  auto log = aclLog(cluster);
  EXPECT_EQ(log.size(), 6u);
  for (const auto& [reason, count] : log) EXPECT_EQ(count, reason == "auth" ? 4 : 1) << reason;
}

// A refused control subscription is written out once, however often it is tried again, and
// comes up as soon as Redis allows it.
TEST(RedisRefusal, ControlQueueSaysItsRefusalOnce) {
  Cluster cluster(withPassword());
  setUser(cluster, "control", {"resetchannels", "&trunks:*"});
  FdCapture err(STDERR_FILENO);
  RunAsync([&](asio::any_io_executor ex) -> asio::awaitable<void> {
    auto opt = OptionsFor(cluster);
    opt.username = "control";
    opt.password = kUserSecret;
    auto client = redis::NewFailoverClient(ex, opt);
    std::vector<std::string> patterns{"trunks:*", "users:*"};
    auto queue = client->PSubscribeQueue(patterns);
    const std::string refused = "redis: subscription refused: NOPERM";
    // Tried again every 100 ms: a few attempts, one line.
    CO_ASSERT_TRUE(co_await EventuallyAsync([&]() -> asio::awaitable<bool> {
      auto log = aclLog(cluster);
      co_return log.size() == 1 && log[0].second >= 3;
    }));
    EXPECT_EQ(err.count(refused), 1u) << err.text();
    EXPECT_FALSE(queue->Up());

    cluster.command(cluster.masterPort(), {"ACL", "SETUSER", "control", "&users:*"});
    CO_ASSERT_TRUE(co_await EventuallyAsync([&]() -> asio::awaitable<bool> { co_return queue->Up(); }));
    cluster.publish(cluster.masterPort(), "users:1", "allowed");
    auto msg = co_await queue->Next();
    EXPECT_EQ(msg.payload, "allowed");
    EXPECT_EQ(err.count(refused), 1u) << err.text();
    EXPECT_TRUE(client->Close().ok());
  });
}

}  // namespace
}  // namespace realtime::testing
