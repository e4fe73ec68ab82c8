// The updater in Redis makes the changes that the store's rules give: generated event streams
// applied by updateCurrentCallsStatus on a real Redis leave the store of a model of those rules
// written out here, and CallStateAfter (which the replay's soundness rests on) agrees with both.
#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "src/log/log.hpp"
#include "src/services/event_data.hpp"
#include "src/services/redis_control.hpp"
#include "tests/integration/redis/async_test.hpp"
#include "tests/integration/redis/cluster.hpp"
#include "tests/unit/services/event_streams.hpp"

namespace realtime::testing {
namespace {

// The rules once more, apart from the service's own change step so that a fault there fails the
// test: "Trying" stores the payload as published, "Terminated" deletes, "UpdateCLID" sets the
// stored Party, any other event the stored Event; every other field stays as stored. A payload or
// a stored value that does not decode changes nothing.
std::optional<std::string> modelAfter(std::optional<std::string> stored, std::string_view payload) {
  auto event = services::DecodeEventData(payload);
  if (!event) return stored;
  if (event->Event == "Terminated") return std::nullopt;
  if (event->Event == "Trying") return std::string(payload);
  if (!stored) return stored;
  auto record = services::DecodeEventData(*stored);
  if (!record) return stored;
  if (event->Event == "UpdateCLID") {
    record->Party = event->Party;
  } else {
    record->Event = event->Event;
  }
  return services::EncodeEventData(*record);
}

TEST(CallState, TheUpdaterInRedisMakesTheStateFunctionsChanges) {
  log::SetOutputForTesting(STDERR_FILENO);
  log::SetLevel(log::Level::Fatal);  // the streams hold payloads that do not decode
  Cluster cluster({.startMaster = true, .replica = false, .sentinels = 1});
  for (uint32_t seed = 0; seed < 8; ++seed) {
    const auto stream = GenerateStream(seed, 400, 6);
    std::map<std::string, std::string> expected, stateFunction;
    for (const auto& e : stream) {
      for (auto [store, step] :
           {std::pair{&expected, &modelAfter}, std::pair{&stateFunction, &services::CallStateAfter}}) {
        auto it = store->find(e.channel);
        auto after = step(it == store->end() ? std::nullopt : std::optional(it->second), e.payload);
        if (after) {
          (*store)[e.channel] = *after;
        } else {
          store->erase(e.channel);
        }
      }
    }
    EXPECT_EQ(stateFunction, expected) << "seed " << seed;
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
