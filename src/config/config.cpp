#include "src/config/config.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <sys/resource.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <set>

#include "lib/base/quote.hpp"
#include "lib/base/sys_error.hpp"
#include "src/config/tree.hpp"

namespace realtime::config {
namespace {

constexpr std::string_view kExtensions[] = {"json", "toml", "yaml",   "yml",    "properties", "props",
                                            "prop", "hcl",  "tfvars", "dotenv", "env",        "ini"};

// Filled once during start-up, read-only afterwards.
Value::Map gTree;

std::string cleanDir(std::string_view dir) {
  std::string out;
  for (char c : dir) {
    if (c == '/' && !out.empty() && out.back() == '/') continue;
    out += c;
  }
  while (out.size() > 1 && out.back() == '/') out.pop_back();
  return out;
}

// A candidate counts when its status can be had (links followed) and it is no directory.
bool isCandidate(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && !S_ISDIR(st.st_mode);
}

Result<std::string> findFile(const std::string& dir) {
  const std::string stem = (dir == "/" ? "" : dir) + "/" + std::string(kBaseName);
  for (std::string_view ext : kExtensions) {
    std::string path = stem + "." + std::string(ext);
    if (isCandidate(path)) return path;
  }
  if (isCandidate(stem)) return stem;
  return Error{
      fmt::format("Config File {} Not Found in {}", text::Quote(kBaseName), text::Quote("[" + dir + "]"))};
}

Result<std::string> readFile(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Error{text::PathErrorText("open", path, errno)};
  std::string content;
  char buf[65536];
  while (true) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      const int err = errno;
      ::close(fd);
      return Error{text::PathErrorText("read", path, err)};
    }
    if (n == 0) break;
    content.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return content;
}

// Every key a setting reads; sections named here get their other keys reported.
constexpr std::string_view kKnownKeys[] = {
    "ws.listen",           "ws.jwt_public",          "ws.handshake_timeout",    "ws.auth_timeout",
    "ws.max_pending",      "ws.max_pending_per_ip",  "ws.read_limit",           "ws.max_subscriptions",
    "log.level",              "redis.sentinel_host",     "redis.sentinel_port",
    "redis.sentinel_addrs", "redis.master",          "redis.db",                "redis.username",
    "redis.password",      "redis.sentinel_password", "http.api.brand",
    "http.api.platform",   "http.api.client",        "http.timeout",            "metrics.listen",
    "updater.lease",       "redis.shared_subscriptions", "ws.send_queue_bytes", "http.max_body_bytes"};
constexpr std::string_view kDurationKeys[] = {"ws.handshake_timeout", "ws.auth_timeout", "http.timeout"};
constexpr std::string_view kBoolKeys[] = {"updater.lease", "redis.shared_subscriptions"};

// Only a YAML boolean counts: a quoted "true" or a 1 is of the wrong form.
std::optional<bool> toBool(const Value* v) {
  if (v == nullptr || v->kind != Value::Kind::Bool) return std::nullopt;
  return v->boolean;
}

std::optional<std::chrono::milliseconds> parseDurationText(std::string_view s) {
  if (s.empty()) return std::nullopt;
  double total = 0;
  size_t i = 0;
  while (i < s.size()) {
    size_t start = i;
    while (i < s.size() && ((s[i] >= '0' && s[i] <= '9') || s[i] == '.')) ++i;
    if (i == start) return std::nullopt;
    double n = 0;
    auto [end, ec] = std::from_chars(s.data() + start, s.data() + i, n);
    if (ec != std::errc() || end != s.data() + i) return std::nullopt;
    size_t u = i;
    while (i < s.size() && s[i] >= 'a' && s[i] <= 'z') ++i;
    std::string_view unit = s.substr(u, i - u);
    if (unit == "ms") total += n;
    else if (unit == "s") total += n * 1000;
    else if (unit == "m") total += n * 60'000;
    else if (unit == "h") total += n * 3'600'000;
    else return std::nullopt;
  }
  if (!(total >= 0 && total < 1e15)) return std::nullopt;
  return std::chrono::milliseconds(static_cast<int64_t>(std::llround(total)));
}

std::optional<std::chrono::milliseconds> toDuration(const Value* v) {
  if (v == nullptr) return std::nullopt;
  switch (v->kind) {
    case Value::Kind::Int:
      if (v->integer < 0 || v->integer > 1'000'000'000'000) return std::nullopt;
      return std::chrono::milliseconds(v->integer * 1000);
    case Value::Kind::Float:
      if (!(v->number >= 0 && v->number < 1e12)) return std::nullopt;
      return std::chrono::milliseconds(static_cast<int64_t>(std::llround(v->number * 1000)));
    case Value::Kind::Text:
      return parseDurationText(v->text);
    default:
      return std::nullopt;
  }
}

// Leaf paths of the tree, nested and dotted keys joined alike with ".".
void collectPaths(const Value::Map& map, const std::string& prefix, std::vector<std::string>& out) {
  for (const auto& [key, value] : map) {
    std::string path = prefix.empty() ? key : prefix + "." + key;
    if (value.kind == Value::Kind::Map) {
      collectPaths(value.map, path, out);
    } else {
      out.push_back(std::move(path));
    }
  }
}

int64_t intOr(std::string_view key, int64_t fallback) { return Has(key) ? GetInt(key) : fallback; }

}  // namespace

Status InitConfig(std::string_view searchDir) {
  const std::string dir = cleanDir(searchDir);
  Result<std::string> path = findFile(dir);
  if (!path) return path.error();
  Result<std::string> content = readFile(*path);
  if (!content) return content.error();
  Result<Value::Map> tree = ParseTree(*content);
  if (!tree) return Error{"While parsing config: " + tree.error().message};
  gTree = std::move(*tree);
  return Status::Ok();
}

std::string GetString(std::string_view key) { return ToText(Lookup(gTree, key)); }
int64_t GetInt(std::string_view key) { return ToInt(Lookup(gTree, key)); }

std::string GetWsListenAddress() { return GetString("ws.listen"); }
std::string GetJWTCertificate() { return GetString("ws.jwt_public"); }

log::Level GetLogLevel() {
  const int64_t n = GetInt("log.level");
  if (n >= 0 && n <= 6) return static_cast<log::Level>(n);
  return log::Level::Error;
}

std::string GetRedisSentinelAddr() {
  return fmt::format("{}:{}", GetString("redis.sentinel_host"), GetInt("redis.sentinel_port"));
}
std::string GetRedisMaster() { return GetString("redis.master"); }
int64_t GetRedisDatabase() { return GetInt("redis.db"); }
std::string GetHttpApiBrand() { return GetString("http.api.brand"); }
std::string GetHttpApiPlatform() { return GetString("http.api.platform"); }
std::string GetHttpApiClient() { return GetString("http.api.client"); }

bool Has(std::string_view key) { return Lookup(gTree, key) != nullptr; }

std::optional<std::chrono::milliseconds> GetDuration(std::string_view key) { return toDuration(Lookup(gTree, key)); }

std::vector<std::string> GetStringList(std::string_view key) {
  const Value* v = Lookup(gTree, key);
  std::vector<std::string> out;
  if (v == nullptr) return out;
  if (v->kind != Value::Kind::Seq) {
    if (v->kind != Value::Kind::Map) out.push_back(ToText(v));
    return out;
  }
  for (const Value& item : v->seq) {
    if (item.kind != Value::Kind::Null && item.kind != Value::Kind::Map && item.kind != Value::Kind::Seq) {
      out.push_back(ToText(&item));
    }
  }
  return out;
}

std::vector<std::string> GetRedisSentinelAddrs() {
  auto addrs = GetStringList("redis.sentinel_addrs");
  if (addrs.empty()) addrs.push_back(GetRedisSentinelAddr());
  return addrs;
}
std::string GetRedisUsername() { return GetString("redis.username"); }
std::string GetRedisPassword() { return GetString("redis.password"); }
std::string GetRedisSentinelPassword() { return GetString("redis.sentinel_password"); }

std::chrono::milliseconds GetWsHandshakeTimeout() {
  return GetDuration("ws.handshake_timeout").value_or(std::chrono::seconds(10));
}
std::chrono::milliseconds GetWsAuthTimeout() { return GetDuration("ws.auth_timeout").value_or(std::chrono::seconds(30)); }

int64_t GetWsMaxPending() {
  if (Has("ws.max_pending")) return GetInt("ws.max_pending");
  struct rlimit lim;
  if (::getrlimit(RLIMIT_NOFILE, &lim) != 0 || lim.rlim_cur == RLIM_INFINITY) return 1 << 20;
  return std::max<int64_t>(1, static_cast<int64_t>(lim.rlim_cur / 2));
}
int64_t GetWsMaxPendingPerIp() { return intOr("ws.max_pending_per_ip", 0); }
int64_t GetWsReadLimit() { return intOr("ws.read_limit", 65536); }
std::optional<int64_t> GetWsMaxSubscriptions() {
  if (!Has("ws.max_subscriptions")) return std::nullopt;
  return GetInt("ws.max_subscriptions");
}
std::optional<std::chrono::milliseconds> GetHttpTimeout() { return GetDuration("http.timeout"); }
std::string GetMetricsListen() { return GetString("metrics.listen"); }
bool GetUpdaterLease() { return toBool(Lookup(gTree, "updater.lease")).value_or(false); }
bool GetRedisSharedSubscriptions() { return toBool(Lookup(gTree, "redis.shared_subscriptions")).value_or(false); }
int64_t GetWsSendQueueBytes() {
  constexpr int64_t kDefault = int64_t(4) << 20;
  const int64_t bytes = intOr("ws.send_queue_bytes", kDefault);
  return bytes > 0 ? bytes : kDefault;
}

// ---- the bound on an API answer's body ----
int64_t GetHttpMaxBodyBytes() {
  constexpr int64_t kDefault = int64_t(1) << 20;
  const int64_t bytes = intOr("http.max_body_bytes", kDefault);
  return bytes > 0 ? bytes : kDefault;
}
// ----

std::vector<std::string> Warnings() {
  std::vector<std::string> out;
  std::set<std::string_view> sections;
  for (std::string_view k : kKnownKeys) sections.insert(k.substr(0, k.find('.')));
  std::vector<std::string> paths;
  collectPaths(gTree, "", paths);
  for (const std::string& path : paths) {
    if (!sections.contains(std::string_view(path).substr(0, path.find('.')))) continue;
    if (std::find(std::begin(kKnownKeys), std::end(kKnownKeys), path) != std::end(kKnownKeys)) continue;
    out.push_back(fmt::format("Unknown configuration key {} is ignored", text::Quote(path)));
  }
  for (std::string_view key : kDurationKeys) {
    if (Has(key) && !GetDuration(key)) {
      out.push_back(fmt::format("Configuration key {} is not a duration (e.g. \"10s\", \"250ms\"); its default applies",
                                text::Quote(key)));
    }
  }
  if (Has("ws.send_queue_bytes") && GetInt("ws.send_queue_bytes") <= 0) {
    out.push_back("Configuration key \"ws.send_queue_bytes\" is not a positive number of bytes; its default applies");
  }
  for (std::string_view key : kBoolKeys) {
    if (Has(key) && !toBool(Lookup(gTree, key))) {
      out.push_back(
          fmt::format("Configuration key {} is not true or false; its default applies", text::Quote(key)));
    }
  }
  return out;
}

}  // namespace realtime::config
