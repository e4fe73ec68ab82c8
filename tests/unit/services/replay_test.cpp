// What makes the lease's take-over safe: over generated event streams, any suffix replayed on
// the state that the whole stream reached leaves the store as the stream applied once; and the
// standby's buffer keeps what such a replay needs, within its byte bound.
#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <random>
#include <string>

#include "src/services/redis_control.hpp"
#include "src/services/replay_buffer.hpp"
#include "tests/unit/services/event_streams.hpp"

namespace realtime::testing {
namespace {

using namespace std::chrono_literals;
using Store = std::map<std::string, std::string>;
using services::ReplayBuffer;

void apply(Store& store, const StreamEvent& e) {
  auto it = store.find(e.channel);
  auto after =
      services::CallStateAfter(it == store.end() ? std::nullopt : std::optional(it->second), e.payload);
  if (after) {
    store[e.channel] = *after;
  } else {
    store.erase(e.channel);
  }
}

Store applied(const std::vector<StreamEvent>& stream, size_t from, size_t to, Store store = {}) {
  for (size_t i = from; i < to; ++i) apply(store, stream[i]);
  return store;
}

TEST(Replay, AnySuffixOnTheWholeStreamsStateGivesTheSameStore) {
  size_t nonEmpty = 0, changedByAPrefix = 0;
  for (uint32_t seed = 0; seed < 400; ++seed) {
    const auto stream = GenerateStream(seed, 60, 4);
    const Store whole = applied(stream, 0, stream.size());
    nonEmpty += !whole.empty();
    for (size_t k = 0; k <= stream.size(); ++k) {
      ASSERT_EQ(applied(stream, k, stream.size(), whole), whole) << "seed " << seed << ", suffix from " << k;
    }
    // Not every replay would do: the first half again, without what followed it, changes the store
    // of most streams, so the equality above is not true of any sequence.
    changedByAPrefix += applied(stream, 0, stream.size() / 2, whole) != whole;
  }
  EXPECT_GT(nonEmpty, 300u);
  EXPECT_GT(changedByAPrefix, 200u);
}

// What a master switch needs: the new master holds the state of some prefix W[:j] of what was
// applied; the window W[i:] applied on it, for any i <= j, gives the state of the whole stream.
TEST(Replay, AnySuffixOnTheStateOfALongerPrefixGivesTheWholeStreamsStore) {
  std::mt19937 rng(7);
  size_t regressedByAShortWindow = 0;
  for (uint32_t seed = 0; seed < 400; ++seed) {
    const auto stream = GenerateStream(seed, 60, 4);
    const Store whole = applied(stream, 0, stream.size());
    for (int round = 0; round < 20; ++round) {
      const size_t j = std::uniform_int_distribution<size_t>(0, stream.size())(rng);
      const size_t i = std::uniform_int_distribution<size_t>(0, j)(rng);
      ASSERT_EQ(applied(stream, i, stream.size(), applied(stream, 0, j)), whole)
          << "seed " << seed << ", window from " << i << " on the prefix to " << j;
    }
    // A window that starts after what the new master got does not do: the equality above rests on
    // i <= j.
    const size_t j = stream.size() / 2;
    regressedByAShortWindow +=
        applied(stream, stream.size() - 2, stream.size(), applied(stream, 0, j)) != whole;
  }
  EXPECT_GT(regressedByAShortWindow, 200u);
}

redis::Message event(std::string channel, std::string payload, ReplayBuffer::Clock::time_point received) {
  redis::Message m;
  m.kind = redis::Message::Kind::Message;
  m.channel = std::move(channel);
  m.payload = std::move(payload);
  m.received = received;
  return m;
}

std::vector<std::string> payloads(ReplayBuffer& buffer) {
  std::vector<std::string> out;
  ReplayBuffer copy = buffer;
  while (!copy.empty()) {
    out.push_back(copy.front().msg.payload);
    copy.PopFront(copy.front().seq);
  }
  return out;
}

const auto t0 = ReplayBuffer::Clock::now();

// Events "e0".."e<n-1>" on one channel, received a second apart from t0.
ReplayBuffer filled(int n, ReplayBuffer::Clock::duration keepFor = 3s, size_t maxBytes = 1 << 20) {
  ReplayBuffer buffer(maxBytes, keepFor);
  for (int i = 0; i < n; ++i)
    buffer.Push(event("trunks:1", std::string("e").append(std::to_string(i)), t0 + i * 1s));
  return buffer;
}

uint64_t fp(const std::string& payload) { return services::EventFingerprint("trunks:1", payload); }

TEST(ReplayBuffer, KeepsTheLeasePeriodAndNeverPassesTheHoldersReportedEvent) {
  auto buffer = filled(6);
  buffer.Trim(t0 + 6s);  // keeps what came at t0+3s and later
  EXPECT_EQ(payloads(buffer), (std::vector<std::string>{"e3", "e4", "e5"}));

  buffer = filled(6);
  buffer.Protect(fp("e1"));
  buffer.Trim(t0 + 60s);
  EXPECT_EQ(payloads(buffer).front(), "e1") << "trimmed past the holder's last applied event";
  EXPECT_EQ(buffer.size(), 5u);
  buffer.Protect(fp("e4"));  // the holder went on
  buffer.Trim(t0 + 60s);
  EXPECT_EQ(payloads(buffer), (std::vector<std::string>{"e4", "e5"}));
  buffer.Protect(fp("e1"));  // not at or after the protected one: nothing protected any more
  buffer.Trim(t0 + 60s);
  EXPECT_TRUE(buffer.empty());

  buffer = filled(6);
  buffer.Protect(std::nullopt);
  buffer.Trim(t0 + 60s);
  EXPECT_TRUE(buffer.empty());
}

TEST(ReplayBuffer, ProtectsTheEarliestOfEqualEvents) {
  ReplayBuffer buffer(1 << 20, 1s);
  for (const char* p : {"A", "B", "A", "C"}) buffer.Push(event("trunks:1", p, t0));
  buffer.Protect(fp("A"));
  buffer.Trim(t0 + 60s);
  EXPECT_EQ(payloads(buffer), (std::vector<std::string>{"A", "B", "A", "C"}));
  buffer.Protect(fp("A"));  // the same report again moves nothing
  buffer.Trim(t0 + 60s);
  EXPECT_EQ(buffer.size(), 4u);
  buffer.Protect(fp("C"));
  buffer.Trim(t0 + 60s);
  EXPECT_EQ(payloads(buffer), (std::vector<std::string>{"C"}));
}

TEST(ReplayBuffer, DropsTheOldestPastItsByteBound) {
  auto one = filled(1);
  const size_t each = one.bytes();
  auto buffer = filled(10, 1h, 4 * each);
  EXPECT_EQ(payloads(buffer), (std::vector<std::string>{"e6", "e7", "e8", "e9"}));
  EXPECT_LE(buffer.bytes(), 4 * each);
  EXPECT_EQ(buffer.TakeOverflow(), 6u);
  EXPECT_EQ(buffer.TakeOverflow(), 0u);
  // The newest event stays even when it alone is over the bound.
  auto tiny = filled(3, 1h, 1);
  EXPECT_EQ(payloads(tiny), (std::vector<std::string>{"e2"}));

  // The front applied by the holder goes; a stale sequence number removes nothing.
  const uint64_t front = buffer.front().seq;
  buffer.PopFront(front);
  buffer.PopFront(front);
  EXPECT_EQ(payloads(buffer), (std::vector<std::string>{"e7", "e8", "e9"}));
}

TEST(ReplayBuffer, FingerprintsTellChannelAndPayloadApart) {
  EXPECT_EQ(services::EventFingerprint("trunks:1", "x"), services::EventFingerprint("trunks:1", "x"));
  EXPECT_NE(services::EventFingerprint("trunks:1", "x"), services::EventFingerprint("trunks:2", "x"));
  EXPECT_NE(services::EventFingerprint("ab", "c"), services::EventFingerprint("a", "bc"));
}

// What a standby tells of the holder's progress: whether a report names one of its events, and
// how long the first event after it has been waiting.
TEST(ReplayBuffer, SaysWhereTheUnreportedEventsBegin) {
  auto buffer = filled(4);
  EXPECT_FALSE(buffer.Protecting());
  EXPECT_EQ(buffer.OldestUnreported(), t0) << "nothing reported: every event waits";
  buffer.Protect(fp("e1"));
  EXPECT_TRUE(buffer.Protecting());
  EXPECT_EQ(buffer.OldestUnreported(), t0 + 2s) << "the reported event itself was applied";
  buffer.Trim(t0 + 60s);  // drops e0 only
  EXPECT_EQ(buffer.OldestUnreported(), t0 + 2s);
  buffer.Protect(fp("e3"));
  EXPECT_EQ(buffer.OldestUnreported(), std::nullopt) << "the holder applied the newest one";
  buffer.Protect(fp("not received here"));
  EXPECT_FALSE(buffer.Protecting());
  EXPECT_EQ(buffer.OldestUnreported(), t0 + 1s) << "no report stands: every event held waits again";
  EXPECT_EQ(ReplayBuffer(1 << 20, 1s).OldestUnreported(), std::nullopt);
}

}  // namespace
}  // namespace realtime::testing
