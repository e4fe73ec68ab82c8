// Values as they reach the client's users: large bulk strings (read from the socket straight
// into their string) and the items of KEYS and MGET handed to a sink as they are parsed.
#include "lib/redis/client.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "tests/integration/redis/async_test.hpp"
#include "tests/integration/redis/cluster.hpp"

namespace realtime::testing {
namespace {

// Every item as the sink got it, with the restarts it was told of.
struct Recorded final : redis::ItemSink {
  std::vector<std::optional<std::string>> items;
  int restarts = 0;
  void Item(std::optional<std::string_view> value) override {
    items.push_back(value ? std::optional<std::string>(std::string(*value)) : std::nullopt);
  }
  void Restart() override {
    ++restarts;
    items.clear();
  }
};

// Bytes that RESP's framing would trip over if a length were wrong: CRLFs, '$' and '*'.
std::string patterned(size_t size, char seed) {
  std::string s(size, '\0');
  const char alphabet[] = "\r\n$*0123456789abcdef";
  for (size_t i = 0; i < size; ++i) s[i] = alphabet[(i * 7 + size_t(seed)) % (sizeof alphabet - 1)];
  return s;
}

TEST(RedisValues, LargeAndSmallValuesComeBackWholeThroughEveryPath) {
  Cluster cluster({.startMaster = true, .replica = false, .sentinels = 1});
  RunAsync([&](asio::any_io_executor ex) -> asio::awaitable<void> {
    auto client = redis::NewFailoverClient(ex, OptionsFor(cluster));
    // Around the size from which a bulk string skips hiredis's buffer, and far above it.
    const std::vector<std::string> values{"one",
                                          "",
                                          patterned(256 * 1024 - 1, 'a'),
                                          patterned(256 * 1024, 'b'),
                                          patterned(3 * 1024 * 1024 + 5, 'c'),
                                          "last"};
    std::vector<std::string> keys;
    for (size_t i = 0; i < values.size(); ++i) {
      keys.push_back("trunks:v" + std::to_string(i));
      CO_ASSERT_TRUE((co_await client->SetEx(keys.back(), 100, values[i])).ok());
    }
    for (size_t i = 0; i < values.size(); ++i) {
      auto got = co_await client->Get(keys[i]);
      CO_ASSERT_TRUE(got.ok() && got->has_value());
      EXPECT_TRUE(**got == values[i]) << "GET of value " << i;
    }
    std::vector<std::string> rpush{"RPUSH", "trunks:list", "x"};
    CO_ASSERT_TRUE((co_await client->Command(rpush)).ok());

    // A missing key and one of another type are items without a value, in their places.
    std::vector<std::string_view> asked(keys.begin(), keys.end());
    asked.insert(asked.begin() + 1, "trunks:missing");
    asked.push_back("trunks:list");
    std::vector<std::string> askedCopy(asked.begin(), asked.end());
    auto items = co_await client->MGet(askedCopy);
    Recorded sink;
    CO_ASSERT_TRUE((co_await client->MGetInto(asked, sink)).ok());
    CO_ASSERT_TRUE(items.ok());
    CO_ASSERT_TRUE(items->size() == asked.size() && sink.items.size() == asked.size());
    for (size_t i = 0; i < asked.size(); ++i) {
      const bool present = i != 1 && i + 1 != asked.size();
      const std::string* want = present ? &values[i == 0 ? 0 : i - 1] : nullptr;
      EXPECT_EQ((*items)[i].isString(), present) << i;
      EXPECT_EQ(sink.items[i].has_value(), present) << i;
      if (!want) continue;
      EXPECT_TRUE((*items)[i].str == *want) << "MGET item " << i;
      EXPECT_TRUE(sink.items[i] == *want) << "sink item " << i;
    }
    EXPECT_EQ(sink.restarts, 0);

    Recorded names;
    CO_ASSERT_TRUE((co_await client->KeysInto("trunks:v*", names)).ok());
    std::vector<std::string> listed;
    for (auto& n : names.items) listed.push_back(n.value_or("<nil>"));
    std::sort(listed.begin(), listed.end());
    EXPECT_EQ(listed, keys);
    Recorded none;
    CO_ASSERT_TRUE((co_await client->KeysInto("nothing:*", none)).ok());
    EXPECT_TRUE(none.items.empty());
    Recorded refused;
    EXPECT_FALSE((co_await client->MGetInto({}, refused)).ok());  // MGET without keys

    // Published payloads on a subscription: a large one between small ones.
    std::vector<std::string> patterns{"trunks:*"};
    auto sub = co_await client->PSubscribe(patterns);
    auto notice = co_await sub->Receive();
    CO_ASSERT_TRUE(notice.ok() && notice->notice == "psubscribe");
    const std::vector<std::string> payloads{"small", patterned(5 * 1024 * 1024, 'd'), "after"};
    for (const std::string& p : payloads) {
      std::vector<std::string> publish{"PUBLISH", "trunks:p", p};
      CO_ASSERT_TRUE((co_await client->Command(publish)).ok());
    }
    for (const std::string& p : payloads) {
      auto msg = co_await sub->Receive();
      CO_ASSERT_TRUE(msg.ok());
      EXPECT_EQ(msg->channel, "trunks:p");
      EXPECT_TRUE(msg->payload == p) << "payload of " << p.size() << " bytes";
    }
    EXPECT_TRUE(client->Close().ok());
  });
}

}  // namespace
}  // namespace realtime::testing
