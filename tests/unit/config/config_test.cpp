#include "src/config/config.hpp"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <vector>

namespace realtime::config {
namespace {

namespace fs = std::filesystem;

class ConfigDir : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/config-test-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { fs::remove_all(dir_); }

  std::string write(const std::string& name, const std::string& content) {
    const std::string path = dir_ + "/" + name;
    std::ofstream(path) << content;
    return path;
  }
  // Reads `content` as the whole configuration.
  void load(const std::string& content) {
    write("config.yaml", content);
    const Status st = InitConfig(dir_);
    ASSERT_TRUE(st.ok()) << st.error().message;
  }

  std::string dir_;
};

TEST_F(ConfigDir, NotFound) {
  fs::create_directory(dir_ + "/config.json");  // directories are passed over
  const Status st = InitConfig(dir_ + "/");
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().message, "Config File \"config\" Not Found in \"[" + dir_ + "]\"");
}

TEST_F(ConfigDir, MissingDirectoryIsNotFound) {
  const Status st = InitConfig(dir_ + "/nowhere");
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().message, "Config File \"config\" Not Found in \"[" + dir_ + "/nowhere]\"");
}

TEST_F(ConfigDir, CandidatesInOrderThenBareName) {
  const std::string order[] = {
      "config.json",  "config.toml", "config.yaml", "config.yml",    "config.properties",
      "config.props", "config.prop", "config.hcl",  "config.tfvars", "config.dotenv",
      "config.env",   "config.ini",  "config"};
  for (const auto& name : order) write(name, "src: " + name + "\n");
  write("config.txt", "src: wrong\n");
  for (const auto& name : order) {
    ASSERT_TRUE(InitConfig(dir_).ok()) << name;
    EXPECT_EQ(GetString("src"), name);
    fs::remove(dir_ + "/" + name);
  }
  EXPECT_FALSE(InitConfig(dir_).ok());
}

TEST_F(ConfigDir, DirectoryNamedLikeCandidateIsPassedOver) {
  fs::create_directory(dir_ + "/config.yaml");
  write("config.yml", "src: yml\n");
  ASSERT_TRUE(InitConfig(dir_).ok());
  EXPECT_EQ(GetString("src"), "yml");
}

TEST_F(ConfigDir, LinksFollowedDanglingSkipped) {
  fs::create_symlink(dir_ + "/absent", dir_ + "/config.json");
  fs::create_directory(dir_ + "/real");
  write("real/file", "src: linked\n");
  fs::create_symlink(dir_ + "/real/file", dir_ + "/config.toml");
  ASSERT_TRUE(InitConfig(dir_).ok());
  EXPECT_EQ(GetString("src"), "linked");
}

TEST_F(ConfigDir, JsonNamedFileIsParsedAsYaml) {
  write("config.json", "Src: {from: json}\n");
  write("config.yaml", "src: {from: yaml}\n");
  ASSERT_TRUE(InitConfig(dir_).ok());
  EXPECT_EQ(GetString("src.from"), "json");
}

TEST_F(ConfigDir, OpenFailureStopsTheSearch) {
  // A socket has a status but cannot be opened, even by root.
  const std::string path = dir_ + "/config.json";
  const int s = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  path.copy(addr.sun_path, sizeof addr.sun_path - 1);
  ASSERT_EQ(::bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  write("config.yaml", "src: yaml\n");
  const Status st = InitConfig(dir_);
  ::close(s);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().message, "open " + path + ": no such device or address");
}

TEST_F(ConfigDir, ReadFailure) {
  // Reading address 0 of one's own memory fails after a successful open.
  fs::create_symlink("/proc/self/mem", dir_ + "/config.json");
  const Status st = InitConfig(dir_);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().message, "read " + dir_ + "/config.json: input/output error");
}

TEST_F(ConfigDir, ParseFailureKeepsTheEarlierTree) {
  load("ws:\n  listen: kept\n");
  write("config.yaml", "ws:\n  listen: new\n  listen: twice\n");
  const Status st = InitConfig(dir_);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().message.rfind("While parsing config: ", 0), 0u) << st.error().message;
  EXPECT_EQ(GetWsListenAddress(), "kept");
}

TEST_F(ConfigDir, EmptyFileGivesEmptyTree) {
  load("");
  EXPECT_EQ(GetWsListenAddress(), "");
  EXPECT_EQ(GetJWTCertificate(), "");
  EXPECT_EQ(GetLogLevel(), log::Level::Panic);
  EXPECT_EQ(GetRedisSentinelAddr(), ":0");
  EXPECT_EQ(GetRedisDatabase(), 0);
}

TEST_F(ConfigDir, Accessors) {
  load(
      "ws:\n  listen: 127.0.0.1:9000\n  jwt_public: keys/pub.pem\n"
      "log:\n  level: 4\n"
      "redis:\n  sentinel_host: sentinel.local\n  sentinel_port: \"26379\"\n  master: mymaster\n  db: 3\n"
      "http:\n  api:\n    brand: https://b\n    platform: https://p\n    client: https://c\n");
  EXPECT_EQ(GetWsListenAddress(), "127.0.0.1:9000");
  EXPECT_EQ(GetJWTCertificate(), "keys/pub.pem");
  EXPECT_EQ(GetLogLevel(), log::Level::Info);
  EXPECT_EQ(GetRedisSentinelAddr(), "sentinel.local:26379");
  EXPECT_EQ(GetRedisMaster(), "mymaster");
  EXPECT_EQ(GetRedisDatabase(), 3);
  EXPECT_EQ(GetHttpApiBrand(), "https://b");
  EXPECT_EQ(GetHttpApiPlatform(), "https://p");
  EXPECT_EQ(GetHttpApiClient(), "https://c");
}

TEST_F(ConfigDir, LogLevelMapping) {
  const std::pair<std::string, log::Level> cases[] = {
      {"log: {level: 5}", log::Level::Debug},       {"log: {level: \"5\"}", log::Level::Debug},
      {"log: {level: \"5.0\"}", log::Level::Debug}, {"log: {level: 5.9}", log::Level::Debug},
      {"log: {level: debug}", log::Level::Panic},   {"log: {level: 7}", log::Level::Error},
      {"log: {level: -1}", log::Level::Error},      {"other: 1", log::Level::Panic},
      {"log: {level: 0}", log::Level::Panic},       {"log: {level: 6}", log::Level::Trace},
      {"log: {level: true}", log::Level::Fatal},    {"LOG: {Level: 3}", log::Level::Warning},
      {"log.level: 1", log::Level::Fatal},
  };
  for (const auto& [doc, want] : cases) {
    load(doc + "\n");
    EXPECT_EQ(GetLogLevel(), want) << doc;
  }
}

TEST_F(ConfigDir, DurationsAndLists) {
  using std::chrono::milliseconds;
  const std::pair<std::string, std::optional<milliseconds>> durations[] = {
      {"ws: {auth_timeout: 5}", milliseconds(5000)},      {"ws: {auth_timeout: 1.5}", milliseconds(1500)},
      {"ws: {auth_timeout: 250ms}", milliseconds(250)},   {"ws: {auth_timeout: 1m30s}", milliseconds(90000)},
      {"ws: {auth_timeout: \"2h\"}", milliseconds(7200000)}, {"ws: {auth_timeout: 0.5s}", milliseconds(500)},
      {"ws: {auth_timeout: 10 s}", std::nullopt},          {"ws: {auth_timeout: 5x}", std::nullopt},
      {"ws: {auth_timeout: -1}", std::nullopt},            {"ws: {auth_timeout: true}", std::nullopt},
      {"ws: {auth_timeout: \"\"}", std::nullopt},           {"other: 1", std::nullopt},
  };
  for (const auto& [doc, want] : durations) {
    load(doc + "\n");
    EXPECT_EQ(GetDuration("ws.auth_timeout"), want) << doc;
  }
  load("ws: {auth_timeout: 5x}\n");
  EXPECT_EQ(GetWsAuthTimeout(), std::chrono::seconds(30)) << "a malformed value keeps the default";

  load("redis: {sentinel_host: h, sentinel_port: 1, sentinel_addrs: [\"a:1\", \"[::1]:2\"]}\n");
  EXPECT_EQ(GetRedisSentinelAddrs(), (std::vector<std::string>{"a:1", "[::1]:2"}));
  load("redis: {sentinel_host: h, sentinel_port: 1, sentinel_addrs: []}\n");
  EXPECT_EQ(GetRedisSentinelAddrs(), (std::vector<std::string>{"h:1"}));
}

TEST_F(ConfigDir, DefaultsOfLimits) {
  load("other: 1\n");
  EXPECT_EQ(GetWsHandshakeTimeout(), std::chrono::seconds(10));
  EXPECT_EQ(GetWsReadLimit(), 65536);
  EXPECT_EQ(GetWsMaxPendingPerIp(), 0);
  EXPECT_FALSE(GetWsMaxSubscriptions().has_value());
  EXPECT_FALSE(GetHttpTimeout().has_value());
  EXPECT_GE(GetWsMaxPending(), 1);
  EXPECT_TRUE(GetMetricsListen().empty());
  EXPECT_FALSE(GetUpdaterLease());
  EXPECT_FALSE(GetRedisSharedSubscriptions());
  EXPECT_EQ(GetWsSendQueueBytes(), 4 << 20);
  load("ws: {max_subscriptions: 0, read_limit: 100, send_queue_bytes: 65536}\nredis: {shared_subscriptions: true}\n");
  EXPECT_EQ(GetWsMaxSubscriptions(), 0);
  EXPECT_EQ(GetWsReadLimit(), 100);
  EXPECT_EQ(GetWsSendQueueBytes(), 65536);
  EXPECT_TRUE(GetRedisSharedSubscriptions());
}

TEST_F(ConfigDir, UpdaterLeaseTakesOnlyAYamlBoolean) {
  const std::pair<std::string, bool> cases[] = {
      {"updater: {lease: true}", true},    {"updater.lease: True", true},  {"updater: {lease: false}", false},
      {"updater: {lease: \"true\"}", false}, {"updater: {lease: 1}", false},  {"updater: {lease: yes}", false},
      {"updater: {lease: null}", false},   {"other: 1", false},
  };
  for (const auto& [doc, want] : cases) {
    load(doc + "\n");
    EXPECT_EQ(GetUpdaterLease(), want) << doc;
  }
  load("updater: {lease: \"true\"}\n");
  EXPECT_EQ(Warnings(), std::vector<std::string>{
                            "Configuration key \"updater.lease\" is not true or false; its default applies"});
  load("updater: {lease: true, leas: true}\n");
  EXPECT_EQ(Warnings(), std::vector<std::string>{"Unknown configuration key \"updater.leas\" is ignored"});
}

TEST_F(ConfigDir, WarningsNameUnknownKeysAndBadValues) {
  load("ws: {listen: \":1\", lisen: x, auth_timeout: soon, send_queue_bytes: 0}\nlog.levl: 4\nhttp: {api: {brand: b, brnad: c}}\n"
       "redis: {master: m, shared_subscription: true, shared_subscriptions: 1}\nmetrics: {listen: \":9\"}\n"
       "other: {anything: 1}\nws.empty: {}\n");
  const std::vector<std::string> want = {
      "Unknown configuration key \"http.api.brnad\" is ignored",
      "Unknown configuration key \"log.levl\" is ignored",
      "Unknown configuration key \"redis.shared_subscription\" is ignored",
      "Unknown configuration key \"ws.lisen\" is ignored",
      "Configuration key \"ws.auth_timeout\" is not a duration (e.g. \"10s\", \"250ms\"); its default applies",
      "Configuration key \"ws.send_queue_bytes\" is not a positive number of bytes; its default applies",
      "Configuration key \"redis.shared_subscriptions\" is not true or false; its default applies",
  };
  EXPECT_EQ(Warnings(), want);
  load("ws: {listen: \":1\"}\nlog: {level: 4}\n");
  EXPECT_TRUE(Warnings().empty());
}

}  // namespace
}  // namespace realtime::config
