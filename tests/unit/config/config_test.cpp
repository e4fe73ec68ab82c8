/*
 * Loads small configuration files from a temporary directory and checks which file is chosen, how
 * its values convert and what is reported about bad ones. Control runs one way: a test writes
 * files, InitConfig finds and parses one, and the getters, Warnings or ReadSettings then read the
 * result. That result is process-wide, since the getters take no argument, so a test must load its
 * own document before reading. The later tables pair one-line documents with the wanted value and
 * warning.
 */
#include "src/config/config.hpp"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace realtime::config {
namespace {

namespace fs = std::filesystem;

// Gives each test an empty directory of its own, so that files left by one cannot become
// candidates in another. The loaded configuration is not reset between tests; only the files are.
class ConfigDir : public ::testing::Test {
 protected:
  void SetUp() override {
    // This must be a writable array, because mkdtemp replaces the X characters in place with the
    // name it made.
    char tmpl[] = "/tmp/config-test-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  // Symbolic links are removed as links and not followed, so the targets that some tests point to
  // outside the directory are left alone.
  void TearDown() override { fs::remove_all(dir_); }

  std::string write(const std::string& name, const std::string& content) {
    const std::string path = dir_ + "/" + name;
    // The temporary stream is closed at the end of this statement, so the content is in the file
    // before InitConfig opens it. An existing file is replaced, which lets one test load several
    // documents in turn.
    std::ofstream(path) << content;
    return path;
  }
  // Reads `content` as the whole configuration.
  void load(const std::string& content) {
    write("config.yaml", content);
    const Status st = InitConfig(dir_);
    // A failed ASSERT in a helper only returns from the helper. The calling test would go on and
    // read the tree of an earlier load.
    ASSERT_TRUE(st.ok()) << st.error().message;
  }

  std::string dir_;
};

TEST_F(ConfigDir, NotFound) {
  fs::create_directory(dir_ + "/config.json");  // directories are passed over
  // The slash at the end of the argument must not show up in the message, which names the
  // directory without it.
  const Status st = InitConfig(dir_ + "/");
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().message, "Config File \"config\" Not Found in \"[" + dir_ + "]\"");
}

TEST_F(ConfigDir, MissingDirectoryIsNotFound) {
  // A missing directory is reported just like one that holds no candidate, not as a system error.
  const Status st = InitConfig(dir_ + "/nowhere");
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().message, "Config File \"config\" Not Found in \"[" + dir_ + "/nowhere]\"");
}

TEST_F(ConfigDir, CandidatesInOrderThenBareName) {
  // The list is in order of precedence. All the files exist at first, and each round removes the
  // winner, so the next name has to be found in the following round. The file without an extension
  // comes last.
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
  // Only config.txt is left by now, so the failure proves that an extension outside the list is
  // not picked up.
  EXPECT_FALSE(InitConfig(dir_).ok());
}

TEST_F(ConfigDir, DirectoryNamedLikeCandidateIsPassedOver) {
  // The directory takes a name that comes before config.yml in the search, so reading "yml" shows
  // that the search moved on to the next name.
  fs::create_directory(dir_ + "/config.yaml");
  write("config.yml", "src: yml\n");
  ASSERT_TRUE(InitConfig(dir_).ok());
  EXPECT_EQ(GetString("src"), "yml");
}

TEST_F(ConfigDir, LinksFollowedDanglingSkipped) {
  // A link without a target counts as an absent file and does not end the search, unlike a file
  // that exists but cannot be opened.
  fs::create_symlink(dir_ + "/absent", dir_ + "/config.json");
  fs::create_directory(dir_ + "/real");
  // The target has a name that is no candidate itself, so it can only be reached through the
  // config.toml link.
  write("real/file", "src: linked\n");
  fs::create_symlink(dir_ + "/real/file", dir_ + "/config.toml");
  ASSERT_TRUE(InitConfig(dir_).ok());
  EXPECT_EQ(GetString("src"), "linked");
}

TEST_F(ConfigDir, JsonNamedFileIsParsedAsYaml) {
  // An unquoted key is not valid JSON, so this loads only if the extension does not choose the
  // parser. The capital in "Src" also shows that keys are found regardless of case.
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
  // Copying one byte less than the array holds leaves the last zero of the cleared address in
  // place, so the path stays terminated.
  path.copy(addr.sun_path, sizeof addr.sun_path - 1);
  ASSERT_EQ(::bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  // A readable file later in the order: were the open error skipped like a missing file, this one
  // would load and the test would see success.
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
  // The message names the candidate path, not the target of the link.
  EXPECT_EQ(st.error().message, "read " + dir_ + "/config.json: input/output error");
}

TEST_F(ConfigDir, ParseFailureKeepsTheEarlierTree) {
  load("ws:\n  listen: kept\n");
  // The repeated key is what makes this document fail to parse.
  write("config.yaml", "ws:\n  listen: new\n  listen: twice\n");
  const Status st = InitConfig(dir_);
  ASSERT_FALSE(st.ok());
  // Searching backwards from position 0 can match only at the start, so this checks the prefix and
  // leaves the parser's own wording free.
  EXPECT_EQ(st.error().message.rfind("While parsing config: ", 0), 0u) << st.error().message;
  EXPECT_EQ(GetWsListenAddress(), "kept");
}

TEST_F(ConfigDir, EmptyFileGivesEmptyTree) {
  // An empty document is a valid configuration. Missing texts read as empty and missing numbers as
  // 0, which gives level Panic and, from an empty host and port 0, the address ":0".
  load("");
  EXPECT_EQ(GetWsListenAddress(), "");
  EXPECT_EQ(GetJWTCertificate(), "");
  EXPECT_EQ(GetLogLevel(), log::Level::Panic);
  EXPECT_EQ(GetRedisSentinelAddr(), ":0");
  EXPECT_EQ(GetRedisDatabase(), 0);
}

TEST_F(ConfigDir, Accessors) {
  // The port is quoted here and the database number is not: both forms must convert.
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
  // The value is first made an integer, then mapped: 0 is Panic and 6 is Trace, while numbers
  // outside that range give Error. So 5.9 is cut to 5 (Debug), true counts as 1 (Fatal), and
  // "debug" is no number and reads as 0 (Panic). The last row shows that a dotted key at the top
  // level means the same as nesting.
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
  // A bare number counts seconds, so 1.5 is 1500 ms. Text needs units, and its parts add up: 1m30s
  // is 60000 + 30000 = 90000 ms. A space, an unknown unit, a negative number, a boolean and an
  // empty text give no value, just as a missing key does.
  const std::pair<std::string, std::optional<milliseconds>> durations[] = {
      {"ws: {auth_timeout: 5}", milliseconds(5000)},
      {"ws: {auth_timeout: 1.5}", milliseconds(1500)},
      {"ws: {auth_timeout: 250ms}", milliseconds(250)},
      {"ws: {auth_timeout: 1m30s}", milliseconds(90000)},
      {"ws: {auth_timeout: \"2h\"}", milliseconds(7200000)},
      {"ws: {auth_timeout: 0.5s}", milliseconds(500)},
      {"ws: {auth_timeout: 10 s}", std::nullopt},
      {"ws: {auth_timeout: 5x}", std::nullopt},
      {"ws: {auth_timeout: -1}", std::nullopt},
      {"ws: {auth_timeout: true}", std::nullopt},
      {"ws: {auth_timeout: \"\"}", std::nullopt},
      {"other: 1", std::nullopt},
  };
  for (const auto& [doc, want] : durations) {
    load(doc + "\n");
    EXPECT_EQ(GetDuration("ws.auth_timeout"), want) << doc;
  }
  // GetDuration reports the malformed value as absent; it is the named getter that puts the 30 s
  // default in its place.
  load("ws: {auth_timeout: 5x}\n");
  EXPECT_EQ(GetWsAuthTimeout(), std::chrono::seconds(30)) << "a malformed value keeps the default";

  // A list of addresses takes precedence over the single host and port. An empty list counts as
  // not given, so the second document falls back to "h:1".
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
  // No value is different from zero here: the document further down sets 0 and must get 0 back,
  // not an absent limit.
  EXPECT_FALSE(GetWsMaxSubscriptions().has_value());
  EXPECT_FALSE(GetHttpTimeout().has_value());
  // The default depends on the descriptor limit of the machine running the test, so only its lower
  // bound is checked here.
  EXPECT_GE(GetWsMaxPending(), 1);
  EXPECT_TRUE(GetMetricsListen().empty());
  EXPECT_FALSE(GetUpdaterLease());
  EXPECT_FALSE(GetRedisSharedSubscriptions());
  EXPECT_FALSE(GetRedisSubscribeReplicas());
  EXPECT_FALSE(GetRedisLocalMatching());
  EXPECT_EQ(GetWsSendQueueBytes(), 4 << 20);
  load(
      "ws: {max_subscriptions: 0, read_limit: 100, send_queue_bytes: 65536}\nredis: {shared_subscriptions: "
      "true}\n");
  EXPECT_EQ(GetWsMaxSubscriptions(), 0);
  EXPECT_EQ(GetWsReadLimit(), 100);
  EXPECT_EQ(GetWsSendQueueBytes(), 65536);
  EXPECT_TRUE(GetRedisSharedSubscriptions());
}

TEST_F(ConfigDir, UpdaterLeaseTakesOnlyAYamlBoolean) {
  // Only an unquoted true or True switches the lease on. A quoted "true" is text, 1 is a number,
  // and yes is read as plain text, so all three leave it off.
  const std::pair<std::string, bool> cases[] = {
      {"updater: {lease: true}", true},   {"updater.lease: True", true},
      {"updater: {lease: false}", false}, {"updater: {lease: \"true\"}", false},
      {"updater: {lease: 1}", false},     {"updater: {lease: yes}", false},
      {"updater: {lease: null}", false},  {"other: 1", false},
  };
  for (const auto& [doc, want] : cases) {
    load(doc + "\n");
    EXPECT_EQ(GetUpdaterLease(), want) << doc;
  }
  load("updater: {lease: \"true\"}\n");
  EXPECT_EQ(Warnings(),
            std::vector<std::string>{
                "Configuration key \"updater.lease\" is not true or false (\"true\"); its default applies"});
  // The earlier warning must be gone: the list describes the latest document only.
  load("updater: {lease: true, leas: true}\n");
  EXPECT_EQ(Warnings(), std::vector<std::string>{"Unknown configuration key \"updater.leas\" is ignored"});
}

TEST_F(ConfigDir, WarningsNameUnknownKeysAndBadValues) {
  load(
      "ws: {listen: \":1\", lisen: x, auth_timeout: soon, send_queue_bytes: 0}\nlog.levl: 4\nhttp: {api: "
      "{brand: b, brnad: c}}\n"
      "redis: {master: m, shared_subscription: true, shared_subscriptions: 1}\nmetrics: {listen: \":9\"}\n"
      "other: {anything: 1}\nws.empty: {}\n");
  // The order is part of the comparison. Unknown keys come first, sorted by name and not in file
  // order, then the known keys with bad values. The section "other" and the empty mapping
  // "ws.empty" yield no warning.
  const std::vector<std::string> want = {
      "Unknown configuration key \"http.api.brnad\" is ignored",
      "Unknown configuration key \"log.levl\" is ignored",
      "Unknown configuration key \"redis.shared_subscription\" is ignored",
      "Unknown configuration key \"ws.lisen\" is ignored",
      "Configuration key \"ws.auth_timeout\" is not a duration (\"soon\"; e.g. \"10s\", \"250ms\"); its "
      "default applies",
      "Configuration key \"ws.send_queue_bytes\" is not a positive number of bytes (0); its default applies",
      "Configuration key \"redis.shared_subscriptions\" is not true or false (1); its default applies",
  };
  EXPECT_EQ(Warnings(), want);
  load("ws: {listen: \":1\"}\nlog: {level: 4}\n");
  EXPECT_TRUE(Warnings().empty());
}

// A field of the settings as text, so that one table holds fields of every type.
std::string show(int64_t n) { return std::to_string(n); }
// Without this overload a bool would convert to an integer and print as 1 or 0.
std::string show(bool b) { return b ? "true" : "false"; }
std::string show(const std::string& s) { return s; }
// Levels appear as their numbers, so Debug is "5" in the table below.
std::string show(log::Level l) { return std::to_string(static_cast<int>(l)); }
std::string show(std::chrono::milliseconds d) { return std::to_string(d.count()) + "ms"; }
// The overloads for the contained types must be declared above this template. Argument-dependent
// lookup does not search this namespace for an integer or a std::chrono type, so one declared
// later would not be found.
template <class T>
std::string show(const std::optional<T>& v) {
  return v ? show(*v) : "none";
}
std::string show(const std::vector<std::string>& list) {
  std::string out;
  for (const std::string& s : list) out += (out.empty() ? "" : ",") + s;
  return out;
}

// Each key with a value of the wrong form: the field it fills (its default, or for the original
// ten keys their 0 or empty reading) and the one warning, which names the key and a scalar value.
// Values of the right form, in the rows with no warning, must not be warned about.
TEST_F(ConfigDir, ValuesOfTheWrongFormAreWarnedAboutAndGetTheirDefault) {
  struct rlimit lim;
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &lim), 0);
  // Works out the expected default of ws.max_pending as the machine has it: half the soft
  // descriptor limit but at least 1, so a limit of 1024 gives "512". With no limit the expected
  // value is 1048576.
  const std::string halfTheDescriptors = lim.rlim_cur == RLIM_INFINITY
                                             ? std::to_string(1 << 20)
                                             : std::to_string(std::max<rlim_t>(1, lim.rlim_cur / 2));
  struct Case {
    std::string key;
    std::string yaml;
    // Each lambda has a type of its own; std::function lets them share one column.
    std::function<std::string(const Settings&)> field;
    std::string want;
    std::string warning;  // empty: no warning at all
  };
  using S = const Settings&;
  // Integer keys take any form with a whole value: the quoted "0x100" is 256 and 2048.0 is 2048,
  // while 1.5 is refused. Warnings show text in quotes, numbers and booleans bare, and a mapping
  // or sequence by kind only. The original keys keep their converted reading even when warned
  // about: log.level 5.9 still reads as 5.
  const Case cases[] = {
      // Keys beyond the original ten: the default applies.
      {"ws.read_limit", "64k", [](S s) { return show(s.ws.readLimit); }, "65536",
       "\"ws.read_limit\" is not an integer (\"64k\"); its default applies"},
      {"ws.read_limit", "\"0x100\"", [](S s) { return show(s.ws.readLimit); }, "256", ""},
      {"ws.read_limit", "2048.0", [](S s) { return show(s.ws.readLimit); }, "2048", ""},
      {"ws.read_limit", "1.5", [](S s) { return show(s.ws.readLimit); }, "65536", "is not an integer (1.5)"},
      {"ws.read_limit", "true", [](S s) { return show(s.ws.readLimit); }, "65536",
       "is not an integer (true)"},
      {"ws.max_pending", "lots", [](S s) { return show(s.ws.maxPending); }, halfTheDescriptors,
       "\"ws.max_pending\" is not an integer (\"lots\"); its default applies"},
      {"ws.max_pending", "{a: 1}", [](S s) { return show(s.ws.maxPending); }, halfTheDescriptors,
       "\"ws.max_pending\" is not an integer (a mapping); its default applies"},
      {"ws.max_pending_per_ip", "2x", [](S s) { return show(s.ws.maxPendingPerIp); }, "0",
       "\"ws.max_pending_per_ip\""},
      {"ws.max_subscriptions", "many", [](S s) { return show(s.ws.maxSubscriptions); }, "none",
       "\"ws.max_subscriptions\" is not an integer (\"many\")"},
      {"ws.max_subscriptions", "0", [](S s) { return show(s.ws.maxSubscriptions); }, "0", ""},
      {"ws.send_queue_bytes", "4MiB", [](S s) { return show(s.ws.sendQueueBytes); }, "4194304",
       "\"ws.send_queue_bytes\" is not an integer (\"4MiB\"); its default applies"},
      {"ws.send_queue_bytes", "-1", [](S s) { return show(s.ws.sendQueueBytes); }, "4194304",
       "\"ws.send_queue_bytes\" is not a positive number of bytes (-1); its default applies"},
      {"ws.handshake_timeout", "10 s", [](S s) { return show(s.ws.handshakeTimeout); }, "10000ms",
       "\"ws.handshake_timeout\" is not a duration (\"10 s\";"},
      {"ws.auth_timeout", "soon", [](S s) { return show(s.ws.authTimeout); }, "30000ms",
       "\"ws.auth_timeout\" is not a duration (\"soon\";"},
      {"http.timeout", "[1s]", [](S s) { return show(s.http.timeout); }, "none",
       "\"http.timeout\" is not a duration (a sequence;"},
      {"http.max_body_bytes", "1MB", [](S s) { return show(s.http.maxBodyBytes); }, "1048576",
       "\"http.max_body_bytes\" is not an integer (\"1MB\"); its default applies"},
      {"http.max_body_bytes", "0", [](S s) { return show(s.http.maxBodyBytes); }, "1048576",
       "\"http.max_body_bytes\" is not a positive number of bytes (0)"},
      {"http.max_body_bytes", "4096", [](S s) { return show(s.http.maxBodyBytes); }, "4096", ""},
      {"updater.lease_buffer_bytes", "big", [](S s) { return show(s.updater.leaseBufferBytes); }, "67108864",
       "\"updater.lease_buffer_bytes\" is not an integer (\"big\")"},
      {"updater.lease", "maybe", [](S s) { return show(s.updater.lease); }, "false",
       "\"updater.lease\" is not true or false (\"maybe\"); its default applies"},
      {"redis.shared_subscriptions", "1", [](S s) { return show(s.redis.sharedSubscriptions); }, "false",
       "\"redis.shared_subscriptions\" is not true or false (1)"},
      {"redis.subscribe_replicas", "\"yes\"", [](S s) { return show(s.redis.subscribeReplicas); }, "false",
       "\"redis.subscribe_replicas\" is not true or false (\"yes\"); its default applies"},
      {"redis.subscribe_replicas", "true", [](S s) { return show(s.redis.subscribeReplicas); }, "true", ""},
      {"redis.local_matching", "yes", [](S s) { return show(s.redis.localMatching); }, "false",
       "\"redis.local_matching\" is not true or false (\"yes\"); its default applies"},
      {"redis.local_matching", "true", [](S s) { return show(s.redis.localMatching); }, "true", ""},
      {"shutdown.drain", "5 minutes", [](S s) { return show(s.shutdown.drain); }, "none",
       "\"shutdown.drain\" is not a duration (\"5 minutes\";"},
      {"shutdown.drain", "1m30s", [](S s) { return show(s.shutdown.drain); }, "90000ms", ""},
      {"metrics.listen", "[\":9100\"]", [](S s) { return show(s.metrics.listen); }, "",
       "\"metrics.listen\" is not a text (a sequence); its default applies"},
      {"redis.username", "{name: svc}", [](S s) { return show(s.redis.username); }, "",
       "\"redis.username\" is not a text (a mapping)"},
      // A secret of the wrong form is named by its kind, never by its content.
      {"redis.password", "[hunter2]", [](S s) { return show(s.redis.password); }, "",
       "\"redis.password\" is not a text (a sequence); its default applies"},
      {"redis.sentinel_password", "{s: hunter2}", [](S s) { return show(s.redis.sentinelPassword); }, "",
       "\"redis.sentinel_password\" is not a text (a mapping)"},
      {"redis.sentinel_addrs", "{a: 1}", [](S s) { return show(s.redis.sentinelAddrs); }, ":0",
       "\"redis.sentinel_addrs\" is not a list of texts (a mapping); its default applies"},
      {"redis.sentinel_addrs", "[\"a:1\", [b]]", [](S s) { return show(s.redis.sentinelAddrs); }, ":0",
       "\"redis.sentinel_addrs\" is not a list of texts (an item is a sequence)"},
      {"redis.sentinel_addrs", "a:1", [](S s) { return show(s.redis.sentinelAddrs); }, "a:1", ""},
      // The original ten keys: they read as their conversion gives them, and are warned about.
      {"log.level", "debug", [](S s) { return show(s.log.level); }, "0",
       "\"log.level\" is not an integer (\"debug\"); it reads as 0"},
      {"log.level", "5.9", [](S s) { return show(s.log.level); }, "5",
       "\"log.level\" is not an integer (5.9); it reads as 5"},
      {"log.level", "\"5\"", [](S s) { return show(s.log.level); }, "5", ""},
      {"redis.sentinel_port", "26379x", [](S s) { return show(s.redis.sentinelAddrs); }, ":0",
       "\"redis.sentinel_port\" is not an integer (\"26379x\"); it reads as 0"},
      {"redis.db", "[2]", [](S s) { return show(s.redis.db); }, "0",
       "\"redis.db\" is not an integer (a sequence); it reads as 0"},
      {"ws.listen", "{host: x}", [](S s) { return show(s.ws.listen); }, "",
       "\"ws.listen\" is not a text (a mapping); it reads as empty text"},
      {"ws.listen", "8080", [](S s) { return show(s.ws.listen); }, "8080", ""},
      {"ws.jwt_public", "[a.pem]", [](S s) { return show(s.ws.jwtPublic); }, "",
       "\"ws.jwt_public\" is not a text"},
      {"redis.sentinel_host", "[h]", [](S s) { return show(s.redis.sentinelAddrs); }, ":0",
       "\"redis.sentinel_host\" is not a text (a sequence)"},
      {"redis.master", "{m: 1}", [](S s) { return show(s.redis.master); }, "",
       "\"redis.master\" is not a text"},
      {"http.api.brand", "[b]", [](S s) { return show(s.http.apiBrand); }, "",
       "\"http.api.brand\" is not a text"},
      {"http.api.platform", "{p: 1}", [](S s) { return show(s.http.apiPlatform); }, "",
       "\"http.api.platform\" is not a text"},
      {"http.api.client", "[c]", [](S s) { return show(s.http.apiClient); }, "",
       "\"http.api.client\" is not a text"},
  };
  for (const Case& c : cases) {
    // Failures inside the loop then name the row, which the line number alone would not tell.
    SCOPED_TRACE(c.key + ": " + c.yaml);
    // The dotted key makes each row a document of one line, so any warning must come from that
    // row's key.
    load(c.key + ": " + c.yaml + "\n");
    const Settings settings = ReadSettings();
    EXPECT_EQ(c.field(settings), c.want);
    if (c.warning.empty()) {
      EXPECT_TRUE(settings.warnings.empty()) << settings.warnings.front();
      continue;
    }
    // The count must be checked before element 0 is read below. The message tests for an empty
    // list itself, because it is built when the count is wrong, which includes zero.
    ASSERT_EQ(settings.warnings.size(), 1u) << (settings.warnings.empty() ? "" : settings.warnings.front());
    // Rows hold only a part of the warning, so a row may leave out the ending that others already
    // check.
    EXPECT_NE(settings.warnings[0].find(c.warning), std::string::npos) << settings.warnings[0];
    // Runs for every row that warns, though only the two password rows contain this word.
    EXPECT_EQ(settings.warnings[0].find("hunter2"), std::string::npos) << settings.warnings[0];
  }
  // Written nested, a known key holding a mapping is still one value of the wrong form, not a
  // section with unknown keys.
  load("ws:\n  listen: {host: x}\n");
  EXPECT_EQ(ReadSettings().warnings,
            std::vector<std::string>{
                "Configuration key \"ws.listen\" is not a text (a mapping); it reads as empty text"});
}

}  // namespace
}  // namespace realtime::config
