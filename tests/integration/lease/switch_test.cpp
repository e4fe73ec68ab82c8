// The re-application after a master move against a real failover: the new master lacks the
// writes of the window (as when the old master's last writes never reached it), and may at first
// refuse them; the window still lands there whole.
#include <gtest/gtest.h>

#include <boost/asio/detached.hpp>
#include <map>

#include "src/log/log.hpp"
#include "src/services/control_apply.hpp"
#include "src/services/redis_control.hpp"
#include "src/services/switch_replay.hpp"
#include "tests/integration/redis/async_test.hpp"
#include "tests/integration/redis/cluster.hpp"
#include "tests/unit/services/event_streams.hpp"

namespace realtime::testing {
namespace {

using namespace std::chrono_literals;

std::map<std::string, std::string> Stored(Cluster& cluster, int port) {
  std::map<std::string, std::string> stored;
  for (const auto& key : cluster.command(port, {"KEYS", "*"}).elements) {
    stored[key.str] = cluster.command(port, {"GET", key.str}).str;
  }
  return stored;
}

// The node at `port` becomes a replica of a node that is not there: it refuses writes (READONLY).
// Plain functions: g++ 12 mishandles such initializer lists inside a coroutine.
void MakeReadOnly(Cluster& cluster, int port) {
  cluster.command(port, {"REPLICAOF", "127.0.0.1", std::to_string(FreePort())});
}
void Promote(Cluster& cluster, int port) { cluster.command(port, {"REPLICAOF", "NO", "ONE"}); }

struct SwitchCase {
  std::string name;
  // How long the new master answers writes with READONLY (a replica of a node that is not there)
  // before it takes writes; 0: at once.
  std::chrono::milliseconds readOnlyFor;
};

void PrintTo(const SwitchCase& c, std::ostream* os) { *os << c.name; }

class SwitchReplayTest : public ::testing::TestWithParam<SwitchCase> {};

TEST_P(SwitchReplayTest, TheWindowLandsWholeOnTheNewMaster) {
  log::SetOutputForTesting(STDERR_FILENO);
  log::SetLevel(log::Level::Warning);
  FdCapture err(STDERR_FILENO);
  Cluster cluster;
  const auto stream = GenerateStream(7, 600, 20);
  std::map<std::string, std::string> expected;
  for (const auto& e : stream) {
    auto it = expected.find(e.channel);
    auto after =
        services::CallStateAfter(it == expected.end() ? std::nullopt : std::optional(it->second), e.payload);
    if (after) {
      expected[e.channel] = *after;
    } else {
      expected.erase(e.channel);
    }
  }
  const int oldPort = cluster.masterPort(), newPort = cluster.replicaPort();
  RunAsync([&](asio::any_io_executor ex) -> asio::awaitable<void> {
    // No resends by the client itself: a refusal comes back at once, so the whole window meets
    // the refusing master.
    auto options = OptionsFor(cluster);
    options.maxRetries = 0;
    auto client = redis::NewFailoverClient(ex, options);
    std::vector<std::string> ping{"PING"};
    CO_ASSERT_TRUE((co_await client->Command(ping)).ok());
    services::SwitchReplay replay(client);
    for (const auto& e : stream) {
      redis::Message msg;
      msg.kind = redis::Message::Kind::Message;
      msg.channel = e.channel;
      msg.payload = e.payload;
      co_await services::applyEvent(msg, *client, {});
      replay.Applied(msg);
    }
    CO_ASSERT_TRUE(Stored(cluster, oldPort) == expected);
    cluster.failover();
    CO_ASSERT_TRUE(co_await EventuallyAsync([&]() -> asio::awaitable<bool> { co_return replay.Moved(); }));
    // What had reached the new master is gone, and it may not take writes yet.
    cluster.command(newPort, {"FLUSHDB"});
    const auto readOnlyFor = GetParam().readOnlyFor;
    if (readOnlyFor > 0ms) MakeReadOnly(cluster, newPort);
    bool promoted = readOnlyFor == 0ms;
    asio::co_spawn(
        ex,
        [&]() -> asio::awaitable<void> {
          if (promoted) co_return;
          co_await Sleep(readOnlyFor);
          Promote(cluster, newPort);
          promoted = true;
        },
        asio::detached);
    EXPECT_TRUE(co_await replay.ReapplyIfMoved({}));
    EXPECT_TRUE(promoted);
    EXPECT_FALSE(replay.Moved());  // the first follow-up is 2 s away
    EXPECT_EQ(Stored(cluster, newPort), expected);
    (void)client->Close();
  });
  if (GetParam().readOnlyFor > 0ms) {
    EXPECT_NE(err.text().find("did not land (READONLY"), std::string::npos) << err.text();
  }
}

INSTANTIATE_TEST_SUITE_P(NewMaster, SwitchReplayTest,
                         ::testing::Values(SwitchCase{"TakesWritesAtOnce", 0ms},
                                           SwitchCase{"ReadOnlyAtFirst", 1500ms}),
                         [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace realtime::testing
