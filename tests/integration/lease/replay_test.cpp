// The updater in Redis and the state function that the replay's soundness rests on make the same
// changes: generated event streams applied by updateCurrentCallsStatus on a real Redis leave the
// store that CallStateAfter computes.
#include <gtest/gtest.h>

#include <map>

#include "src/log/log.hpp"
#include "src/services/redis_control.hpp"
#include "tests/integration/redis/async_test.hpp"
#include "tests/integration/redis/cluster.hpp"
#include "tests/unit/services/event_streams.hpp"

namespace realtime::testing {
namespace {

TEST(CallState, TheUpdaterInRedisMakesTheStateFunctionsChanges) {
  log::SetOutputForTesting(STDERR_FILENO);
  log::SetLevel(log::Level::Fatal);  // the streams hold payloads that do not decode
  Cluster cluster({.startMaster = true, .replica = false, .sentinels = 1});
  for (uint32_t seed = 0; seed < 8; ++seed) {
    const auto stream = GenerateStream(seed, 400, 6);
    std::map<std::string, std::string> expected;
    for (const auto& e : stream) {
      auto it = expected.find(e.channel);
      auto after = services::CallStateAfter(it == expected.end() ? std::nullopt : std::optional(it->second),
                                            e.payload);
      if (after) {
        expected[e.channel] = *after;
      } else {
        expected.erase(e.channel);
      }
    }
    cluster.command(cluster.masterPort(), {"FLUSHDB"});
    RunAsync([&](asio::any_io_executor ex) -> asio::awaitable<void> {
      auto client = redis::NewFailoverClient(ex, OptionsFor(cluster));
      for (const auto& e : stream) {
        redis::Message msg;
        msg.kind = redis::Message::Kind::Message;
        msg.channel = e.channel;
        msg.payload = e.payload;
        co_await services::updateCurrentCallsStatus(msg, *client);
      }
      (void)client->Close();
    });
    std::map<std::string, std::string> stored;
    for (const auto& key : cluster.command(cluster.masterPort(), {"KEYS", "*"}).elements) {
      stored[key.str] = cluster.command(cluster.masterPort(), {"GET", key.str}).str;
    }
    EXPECT_EQ(stored, expected) << "seed " << seed;
  }
}

}  // namespace
}  // namespace realtime::testing
