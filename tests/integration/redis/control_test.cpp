// The control task and the call-state updater against real Redis and Sentinel processes, with
// the configuration read from a file as at start-up.
#include <gtest/gtest.h>

#include <boost/asio/detached.hpp>
#include <filesystem>
#include <fstream>
#include <optional>

#include "lib/redis/subscription.hpp"
#include "src/config/config.hpp"
#include "src/log/log.hpp"
#include "src/services/redis_control.hpp"
#include "tests/integration/redis/async_test.hpp"
#include "tests/integration/redis/cluster.hpp"

namespace realtime::testing {
namespace {

using namespace std::chrono_literals;

// Writes config.yaml for `cluster` into the cluster's directory and loads it.
void loadConfig(const Cluster& cluster, const std::string& master = Cluster::kMasterName, int db = 0) {
  std::string dir = cluster.dir() + "/conf";
  std::filesystem::create_directories(dir);
  std::ofstream out(dir + "/config.yaml");
  out << "log:\n  level: debug\n"
      << "redis:\n  sentinel_host: 127.0.0.1\n  sentinel_port: " << cluster.sentinelPort(0) << "\n"
      << "  master: \"" << master << "\"\n  db: " << db << "\n";
  // Closing flushes the stream. Without it InitConfig could read an empty or partial file.
  out.close();
  auto st = config::InitConfig(dir);
  ASSERT_TRUE(st.ok()) << st.error().message;
  // The settings are kept for the whole process: CreateFailOverClient and InitRedisControlClients
  // are given no configuration by the tests, so this has to run before either of them.
  services::ConfigureRedis(config::ReadSettings().redis);
  // The tests read the log through an FdCapture of stderr, and some of the lines they look for
  // would be lost at a higher level than debug.
  log::SetOutputForTesting(STDERR_FILENO);
  log::SetLevel(log::Level::Debug);
}

// Builds the message a pattern subscription would deliver, so the updater can be called without
// one. The pattern is the channel up to its first colon plus a star: "trunks:0" gives "trunks:*".
// Without a colon, npos + 1 wraps to 0 and the pattern is "*".
redis::Message published(std::string channel, std::string payload) {
  redis::Message m;
  m.kind = redis::Message::Kind::Message;
  m.pattern = channel.substr(0, channel.find(':') + 1) + "*";
  // The channel is moved only now because the pattern above is cut from it.
  m.channel = std::move(channel);
  m.payload = std::move(payload);
  return m;
}

// Redis answers -2 for a missing key and -1 for a key without an expiry, so only a positive result
// means that an expiry is running.
long long ttl(Cluster& cluster, int port, const std::string& key, int db = 0) {
  return cluster.command(port, {"TTL", key}, db).integer;
}

// Values are compared as whole strings, so the order of the members here is the order in which the
// updater must write them back.
constexpr const char* kStored =
    R"({"Event":"Trying","Time":5,"ID":"i","Call-ID":"c","Brand":"b","Company":"co","Direction":"in","Party":"100","Owner":"o"})";

// One event applied to one key. The position in the table is the number in the key, so the case at
// index 3 works on trunks:3.
struct UpdateCase {
  std::string name;
  std::optional<std::string> stored;  // value before the event, written with a 100 s expiry
  std::string payload;
  std::optional<std::string> expected;  // value after; nullopt: no key
  bool rewritten;                       // the expiry starts again at 10800 s
  std::string logged;                   // a text the log must hold ("" = nothing about the key)
};

TEST(ControlUpdater, AppliesEventsToTheStoredCalls) {
  Cluster cluster({.startMaster = true, .replica = false, .sentinels = 1});
  loadConfig(cluster);
  // The odd spacing, the unknown member and the lower-case "call-id" would not survive decoding
  // and encoding, so finding this text unchanged shows that the payload itself was stored.
  const std::string trying = "{ \"Event\": \"Trying\", \"Time\": 7, \"Extra\": [1, 2], \"call-id\": \"x\" }";
  // Some expected log texts contain the key, such as trunks:5, so a case added in the middle would
  // shift the numbers after it; add new ones at the end. The expected values also show how empty
  // members are written: Party and Owner are left out, the others stay as "". Starting from
  // `trying`, Ringing keeps Time 7 and the call id "x", loses Extra, and gains "ID":"".
  std::vector<UpdateCase> cases{
      {"trying creates the key byte for byte", std::nullopt, trying, trying, true, "[SETEX] trunks:0\\n{ "},
      {"trying overwrites", kStored, trying, trying, true, ""},
      {"other event without a key writes nothing", std::nullopt, R"({"Event":"Ringing"})", std::nullopt,
       false, ""},
      {"update clid sets only the party", kStored,
       R"({"Event":"UpdateCLID","Party":"200","Time":99,"ID":"z"})",
       R"({"Event":"Trying","Time":5,"ID":"i","Call-ID":"c","Brand":"b","Company":"co","Direction":"in","Party":"200","Owner":"o"})",
       true, "[SETEX] trunks:3 UpdateCLID => party 200"},
      {"update clid without party empties it", kStored, R"({"Event":"UpdateCLID"})",
       R"({"Event":"Trying","Time":5,"ID":"i","Call-ID":"c","Brand":"b","Company":"co","Direction":"in","Owner":"o"})",
       true, ""},
      {"ordinary event changes only the event, drops unknown members", trying,
       R"({"Event":"Ringing","Time":1,"Party":"5","Owner":"q"})",
       R"({"Event":"Ringing","Time":7,"ID":"","Call-ID":"x","Brand":"","Company":"","Direction":""})", true,
       "[SETEX] trunks:5 Ringing\""},
      {"lower-case terminated is an ordinary event", kStored, R"({"Event":"terminated"})",
       R"({"Event":"terminated","Time":5,"ID":"i","Call-ID":"c","Brand":"b","Company":"co","Direction":"in","Party":"100","Owner":"o"})",
       true, ""},
      {"member names match without case: deleted", kStored, R"({"event":"Terminated"})", std::nullopt, false,
       "[DEL] trunks:7"},
      {"terminated that does not decode keeps the key", kStored, R"({"Event":"Terminated","Time":"5"})",
       kStored, false, "level=error msg=\"Error: "},
      {"null is an event with an empty name", kStored, "null",
       R"({"Event":"","Time":5,"ID":"i","Call-ID":"c","Brand":"b","Company":"co","Direction":"in","Party":"100","Owner":"o"})",
       true, ""},
      {"stored value that does not decode is left alone", "abc", R"({"Event":"UpdateCLID","Party":"1"})",
       "abc", false, "level=error msg=\"Error: "},
      {"payload that is not JSON", kStored, "abc", kStored, false, "level=error msg=\"Error: "},
  };
  int port = cluster.masterPort();
  for (size_t i = 0; i < cases.size(); ++i) {
    std::string key = "trunks:" + std::to_string(i);
    // The 100 s expiry lies far from the 10800 s the updater sets, so the remaining time later
    // tells whether the key was written again.
    if (cases[i].stored) cluster.command(port, {"SETEX", key, "100", *cases[i].stored});
  }
  FdCapture err(STDERR_FILENO);
  RunAsync([&](asio::any_io_executor ex) -> asio::awaitable<void> {
    auto client = services::CreateFailOverClient(ex);
    for (size_t i = 0; i < cases.size(); ++i) {
      // Remembering the length first limits the search to what this case logs. Otherwise a line
      // from an earlier case could satisfy or break the check.
      size_t before = err.text().size();
      co_await services::updateCurrentCallsStatus(published("trunks:" + std::to_string(i), cases[i].payload),
                                                  *client);
      std::string logged = err.text().substr(before);
      if (cases[i].logged.empty()) {
        EXPECT_EQ(logged.find("level=error"), std::string::npos) << cases[i].name << ": " << logged;
      } else {
        EXPECT_NE(logged.find(cases[i].logged), std::string::npos) << cases[i].name << ": " << logged;
      }
      // With no key before or after, the log must not mention a key at all, which is stricter than
      // the absence of errors checked above.
      if (!cases[i].stored && !cases[i].expected) {
        EXPECT_EQ(logged.find("trunks:"), std::string::npos) << logged;
      }
    }
    client->Close().ok();
  });
  // The stored values are read in a second pass, straight from the server. Each case has its own
  // key, so later events cannot have changed the result of an earlier one.
  for (size_t i = 0; i < cases.size(); ++i) {
    const auto& c = cases[i];
    std::string key = "trunks:" + std::to_string(i);
    auto value = cluster.command(port, {"GET", key});
    if (!c.expected) {
      EXPECT_TRUE(value.isNil()) << c.name << ": " << value.str;
      continue;
    }
    EXPECT_EQ(value.str, *c.expected) << c.name;
    long long left = ttl(cluster, port, key);
    if (c.rewritten) {
      // The lower bound leaves 800 s for the time between write and read and is still far above
      // the 100 s a key untouched by the updater could have.
      EXPECT_GT(left, 10000) << c.name;
      EXPECT_LE(left, 10800) << c.name;
    } else {
      EXPECT_LE(left, 100) << c.name;
    }
  }
}

TEST(ControlUpdater, ReadFailureIsLoggedAndNothingWritten) {
  Cluster cluster({.startMaster = true, .replica = false, .sentinels = 1});
  loadConfig(cluster, "nosuchmaster");
  FdCapture err(STDERR_FILENO);
  RunAsync([&](asio::any_io_executor ex) -> asio::awaitable<void> {
    auto client = services::CreateFailOverClient(ex);
    // Two kinds of event are sent: UpdateCLID builds on the stored value, while Trying replaces it
    // whole. Neither may leave a key behind when the master cannot be found.
    co_await services::updateCurrentCallsStatus(published("users:1", R"({"Event":"UpdateCLID"})"), *client);
    co_await services::updateCurrentCallsStatus(published("users:1", R"({"Event":"Trying"})"), *client);
  });
  // The Sentinel is running here but does not know the master's name, and that ends in the same
  // text as Sentinels that cannot be reached.
  EXPECT_NE(
      err.text().find("level=error msg=\"Error converting result to string: redis: all sentinels specified "
                      "in configuration are unreachable\""),
      std::string::npos)
      << err.text();
  // This command goes to the master by its port, so the wrong name in the configuration does not
  // affect it.
  EXPECT_TRUE(cluster.command(cluster.masterPort(), {"GET", "users:1"}).isNil());
}

// The whole control task: published events reach the store, in the configured database, also
// after a failover (on the new master) and when Redis was away at start.
TEST(ControlTask, AppliesPublishedEventsAcrossAFailover) {
  Cluster cluster;
  loadConfig(cluster);
  FdCapture err(STDERR_FILENO);
  RunAsync([&](asio::any_io_executor ex) -> asio::awaitable<void> {
    asio::co_spawn(ex, services::InitRedisControlClients({}), asio::detached);
    int port = cluster.masterPort();
    const std::string trying = R"({"Event":"Trying","Time":1,"Call-ID":"f"})";
    // Redis does not keep published messages for later subscribers, so an event sent before the
    // task has subscribed is lost. Each attempt therefore publishes again and allows 20 ms for the
    // write.
    CO_ASSERT_TRUE(co_await EventuallyAsync([&]() -> asio::awaitable<bool> {
      cluster.publish(port, "trunks:f", trying);
      co_await Sleep(20ms);
      co_return cluster.command(port, {"GET", "trunks:f"}).str == trying;
    }));
    EXPECT_GT(ttl(cluster, port, "trunks:f"), 10000);
    // UpdateCLID below edits a stored call, so the call has to be on the replica before that
    // replica becomes the master.
    CO_ASSERT_TRUE(co_await EventuallyAsync([&]() -> asio::awaitable<bool> {
      co_return cluster.command(cluster.replicaPort(), {"GET", "trunks:f"}).str == trying;
    }));

    cluster.failover();
    // The port names follow the roles at the start: the former replica is now the master.
    int newPort = cluster.replicaPort();
    bool applied = co_await EventuallyAsync([&]() -> asio::awaitable<bool> {
      // Repeating this event is harmless, as it sets the same party each time. The value is read
      // from the new master, so the wait ends only once the write has arrived there.
      cluster.publish(newPort, "trunks:f", R"({"Event":"UpdateCLID","Party":"9"})");
      co_await Sleep(20ms);
      co_return cluster.command(newPort, {"GET", "trunks:f"}).str.find(R"("Party":"9")") != std::string::npos;
    });
    EXPECT_TRUE(applied);
  });
  EXPECT_NE(err.text().find("level=info msg=\"Initializing generic channel subscriber\""), std::string::npos)
      << err.text();
}

// A fault in the subscription's reader (which drops its connection) and one in the task's own
// loop are both logged, and the task goes on applying events.
TEST(ControlTask, GoesOnAfterFaults) {
  Cluster cluster({.startMaster = true, .replica = false, .sentinels = 1});
  loadConfig(cluster);
  FdCapture err(STDERR_FILENO);
  RunAsync([&](asio::any_io_executor ex) -> asio::awaitable<void> {
    asio::co_spawn(ex, services::InitRedisControlClients({}), asio::detached);
    int port = cluster.masterPort();
    int n = 0;
    // Each call publishes a new Time, 1, then 2, then 3, so a value left by an earlier call cannot
    // pass for a fresh one. The events sent to set off the faults carry Time 0, which is never
    // waited for.
    auto applied = [&]() -> asio::awaitable<bool> {
      const std::string trying = R"({"Event":"Trying","Time":)" + std::to_string(++n) + "}";
      // The inner coroutine refers to `trying` in this frame, so it has to be awaited here, not
      // returned to the caller to run later.
      co_return co_await EventuallyAsync([&]() -> asio::awaitable<bool> {
        cluster.publish(port, "users:g", trying);
        co_await Sleep(20ms);
        co_return cluster.command(port, {"GET", "users:g"}).str == trying;
      });
    };
    CO_ASSERT_TRUE(co_await applied());
    // Counted only after an event was applied, when the subscription is known to be up.
    const long pubsubBefore = cluster.unnamedClients(port, "pubsub");

    // The order matters: set the fault, publish an event for the queue to handle, then wait for
    // the log before asking for further events.
    redis::InjectQueueFaultForTesting(redis::QueueFault::Reader);
    cluster.publish(port, "users:g", R"({"Event":"Trying","Time":0})");
    CO_ASSERT_TRUE(co_await EventuallyAsync(
        [&]() -> asio::awaitable<bool> { co_return err.count("subscription reader failed") == 1; }, 5s));
    EXPECT_TRUE(co_await applied());
    // An old connection left open beside its replacement would make this count one higher.
    EXPECT_EQ(cluster.unnamedClients(port, "pubsub"), pubsubBefore);  // the old connection is gone

    redis::InjectQueueFaultForTesting(redis::QueueFault::Consumer);
    cluster.publish(port, "users:g", R"({"Event":"Trying","Time":0})");
    CO_ASSERT_TRUE(co_await EventuallyAsync(
        [&]() -> asio::awaitable<bool> { co_return err.count("Control task failed: ") == 1; }, 5s));
    // The task pauses for 1 s before it starts again, and events published meanwhile can be lost;
    // applied() keeps publishing across that gap.
    EXPECT_TRUE(co_await applied());
  });
  EXPECT_NE(err.text().find("level=error msg=\"Control task failed: injected fault in the queue's consumer; "
                            "starting again in 1 s\""),
            std::string::npos)
      << err.text();
}

// The settings for several Sentinels and for authentication: the first Sentinel is down, the
// second answers; the ACL user and the Sentinel password are sent, and never logged.
TEST(ControlTask, SeveralSentinelsAndAuthenticationFromTheConfiguration) {
  // The secrets are unusual texts, so finding one in the log cannot be a coincidence.
  const std::string aclSecret = "acl-Secret-7";
  const std::string sentinelSecret = "snt-Secret-8";
  Cluster cluster({.startMaster = true,
                   .replica = false,
                   .sentinels = 1,
                   .password = "srv-Secret-9",
                   .aclUser = "svc",
                   .aclPassword = aclSecret,
                   .sentinelPassword = sentinelSecret});
  std::string dir = cluster.dir() + "/conf";
  std::filesystem::create_directories(dir);
  {
    // The inner block ends the stream's life, and so writes out the file, before InitConfig reads
    // it.
    std::ofstream out(dir + "/config.yaml");
    // The unused port comes first in the list, so the clients have to fail there before they try
    // the Sentinel that runs.
    out << "log:\n  level: debug\n"
        << "redis:\n  sentinel_addrs:\n    - 127.0.0.1:" << FreePort() << "\n    - "
        << cluster.sentinelAddr(0) << "\n  master: " << Cluster::kMasterName
        << "\n  username: svc\n  password: " << aclSecret << "\n  sentinel_password: " << sentinelSecret
        << "\n";
  }
  ASSERT_TRUE(config::InitConfig(dir).ok());
  services::ConfigureRedis(config::ReadSettings().redis);
  log::SetOutputForTesting(STDERR_FILENO);
  log::SetLevel(log::Level::Debug);
  FdCapture err(STDERR_FILENO);
  RunAsync([&](asio::any_io_executor ex) -> asio::awaitable<void> {
    asio::co_spawn(ex, services::InitRedisControlClients({}), asio::detached);
    int port = cluster.masterPort();
    const std::string trying = R"({"Event":"Trying","Time":4})";
    CO_ASSERT_TRUE(co_await EventuallyAsync([&]() -> asio::awaitable<bool> {
      cluster.publish(port, "users:auth", trying);
      co_await Sleep(20ms);
      co_return cluster.command(port, {"GET", "users:auth"}).str == trying;
    }));
    // The WebSocket side's clients reach Redis the same way.
    auto client = services::CreateFailOverClient(ex);
    auto got = co_await client->Get("users:auth");
    CO_ASSERT_TRUE(got.ok());
    EXPECT_EQ(got->value_or("<nil>"), trying);
    auto list = cluster.command(port, {"CLIENT", "LIST"}).str;
    // CLIENT LIST names the user of each connection, so this looks for one that logged in as the
    // ACL user and not as the default one.
    EXPECT_NE(list.find("user=svc"), std::string::npos) << list;
    (void)client->Close();
  });
  // This line shows that the dead Sentinel was really tried. The two checks after it cover
  // everything logged since the capture began, including the connection attempts.
  EXPECT_NE(err.text().find("does not answer"), std::string::npos) << err.text();
  EXPECT_EQ(err.text().find(aclSecret), std::string::npos) << err.text();
  EXPECT_EQ(err.text().find(sentinelSecret), std::string::npos) << err.text();
}

TEST(ControlTask, StartsWhileRedisIsDownAndUsesDatabaseTwo) {
  Cluster cluster({.startMaster = false, .replica = false, .sentinels = 1});
  loadConfig(cluster, Cluster::kMasterName, 2);
  RunAsync([&](asio::any_io_executor ex) -> asio::awaitable<void> {
    asio::co_spawn(ex, services::InitRedisControlClients({}), asio::detached);
    // Gives the task time to run into the missing master before the server is started.
    co_await Sleep(500ms);
    cluster.startMaster();
    int port = cluster.masterPort();
    const std::string trying = R"({"Event":"Trying","Time":3})";
    bool stored = co_await EventuallyAsync([&]() -> asio::awaitable<bool> {
      // Channels are shared by all databases of a server, so only the GET needs the database
      // number.
      cluster.publish(port, "users:7", trying);
      co_await Sleep(20ms);
      co_return cluster.command(port, {"GET", "users:7"}, 2).str == trying;
    });
    EXPECT_TRUE(stored);
    // Read without a number, the key is looked up in database 0, where a task that ignored the
    // setting would have written it.
    EXPECT_TRUE(cluster.command(port, {"GET", "users:7"}).isNil());
  });
}

}  // namespace
}  // namespace realtime::testing
