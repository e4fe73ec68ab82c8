#include "src/config/config.hpp"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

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

}  // namespace
}  // namespace realtime::config
