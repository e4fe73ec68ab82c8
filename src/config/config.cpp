#include "src/config/config.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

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

}  // namespace realtime::config
