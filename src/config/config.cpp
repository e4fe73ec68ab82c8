/*
 * Finds the configuration file, parses it into the process-wide tree `gTree` and answers typed
 * questions about it. InitConfig has to succeed first; before that, lookups run against an empty
 * tree. A getter looks its key up at the time of the call, converts the value and, for many keys,
 * falls back to a default when the form is wrong. ReadSettings gathers the getters' results into
 * one struct. Warnings compares the same tree with kKeys, so a misspelt key or a badly formed
 * value is reported and does not stop the start.
 */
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
#include "lib/base/read_file.hpp"
#include "lib/base/sys_error.hpp"
#include "src/config/tree.hpp"

namespace realtime::config {
namespace {

// The order is the precedence: where both a .json and a .yaml exist, the .json is taken. The
// extension only helps to find the file; the content goes to the same ParseTree whatever it is.
constexpr std::string_view kExtensions[] = {"json", "toml", "yaml",   "yml",    "properties", "props",
                                            "prop", "hcl",  "tfvars", "dotenv", "env",        "ini"};

// Filled once during start-up, read-only afterwards.
Value::Map gTree;

// Collapses runs of slashes and drops trailing ones but keeps a lone root: "//etc//app/" becomes
// "/etc/app" and "///" becomes "/".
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
  // Read permission is not tested, so a file that exists but cannot be opened makes InitConfig
  // fail; the search does not move on to the next name.
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && !S_ISDIR(st.st_mode);
}

Result<std::string> findFile(const std::string& dir) {
  // The root already ends in a slash, so it is left out here to avoid a path that begins with two.
  const std::string stem = (dir == "/" ? "" : dir) + "/" + std::string(kBaseName);
  for (std::string_view ext : kExtensions) {
    std::string path = stem + "." + std::string(ext);
    if (isCandidate(path)) return path;
  }
  // The name without an extension is tried last, after every listed extension has failed.
  if (isCandidate(stem)) return stem;
  return Error{
      fmt::format("Config File {} Not Found in {}", text::Quote(kBaseName), text::Quote("[" + dir + "]"))};
}

// Only a YAML boolean counts: a quoted "true" or a 1 is of the wrong form.
std::optional<bool> toBool(const Value* v) {
  // Absent and wrong form look alike to the caller, which then applies its default; Warnings is
  // what tells them apart.
  if (v == nullptr || v->kind != Value::Kind::Bool) return std::nullopt;
  return v->boolean;
}

// Adds up pairs of number and unit: "1m30s" gives 60000 + 30000 = 90000 ms and "1.5s" gives 1500
// ms. Every number needs a unit, so "10" is refused, and there is no sign, so "-5s" is refused as
// well.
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
    // The whole run of digits and dots must form one number: "1.2.3s" stops at the second dot and
    // is refused.
    if (ec != std::errc() || end != s.data() + i) return std::nullopt;
    // The unit is the longest run of lower-case letters, so "5ms" is read as milliseconds and
    // never as minutes followed by a stray "s".
    size_t u = i;
    while (i < s.size() && s[i] >= 'a' && s[i] <= 'z') ++i;
    std::string_view unit = s.substr(u, i - u);
    if (unit == "ms")
      total += n;
    else if (unit == "s")
      total += n * 1000;
    else if (unit == "m")
      total += n * 60'000;
    else if (unit == "h")
      total += n * 3'600'000;
    else
      return std::nullopt;
  }
  // Bounds the sum before the cast, since rounding an infinite or huge value to an integer has no
  // defined result. Fractions of a millisecond are rounded: "0.4ms" gives 0.
  if (!(total >= 0 && total < 1e15)) return std::nullopt;
  return std::chrono::milliseconds(static_cast<int64_t>(std::llround(total)));
}

// A bare number means seconds: 10 gives 10000 ms and 0.25 gives 250 ms. A text has to name its
// units.
std::optional<std::chrono::milliseconds> toDuration(const Value* v) {
  if (v == nullptr) return std::nullopt;
  switch (v->kind) {
    case Value::Kind::Int:
      // The upper bound keeps the product with 1000 at 10^15 or less, well inside 64 bits.
      if (v->integer < 0 || v->integer > 1'000'000'000'000) return std::nullopt;
      return std::chrono::milliseconds(v->integer * 1000);
    case Value::Kind::Float:
      // Written as a negated range because comparisons with NaN are false, so NaN is refused too.
      if (!(v->number >= 0 && v->number < 1e12)) return std::nullopt;
      return std::chrono::milliseconds(static_cast<int64_t>(std::llround(v->number * 1000)));
    case Value::Kind::Text:
      return parseDurationText(v->text);
    default:
      return std::nullopt;
  }
}

// The form each key's value must have. A value of another form is warned about at start: a key of
// the original ten still reads as its conversion gives it (0 or empty text), every other key gets
// its default.
enum class Form {
  Text,      // a scalar (numbers and booleans read as their text)
  Int,       // an integer, or a text or an integral float that reads as one
  Bytes,     // an Int that must also be positive
  Duration,  // see GetDuration
  Bool,      // a YAML boolean
  TextList,  // a sequence of scalars, or one scalar
};
// `original` changes only the wording of a warning. What a key really reads as is settled by its
// getter, so the flag and the getter have to be changed together.
struct KeyForm {
  std::string_view key;
  Form form;
  bool original = false;
};

// Every key a setting reads; sections named here get their other keys reported. Warnings come in
// this order.
constexpr KeyForm kKeys[] = {
    {"ws.listen", Form::Text, true},
    {"ws.jwt_public", Form::Text, true},
    {"ws.handshake_timeout", Form::Duration},
    {"ws.auth_timeout", Form::Duration},
    {"ws.max_pending", Form::Int},
    {"ws.max_pending_per_ip", Form::Int},
    {"ws.read_limit", Form::Int},
    {"ws.max_subscriptions", Form::Int},
    {"ws.send_queue_bytes", Form::Bytes},
    {"log.level", Form::Int, true},
    {"redis.sentinel_host", Form::Text, true},
    {"redis.sentinel_port", Form::Int, true},
    {"redis.sentinel_addrs", Form::TextList},
    {"redis.master", Form::Text, true},
    {"redis.db", Form::Int, true},
    {"redis.username", Form::Text},
    {"redis.password", Form::Text},
    {"redis.sentinel_password", Form::Text},
    {"redis.shared_subscriptions", Form::Bool},
    {"redis.subscribe_replicas", Form::Bool},
    {"http.api.brand", Form::Text, true},
    {"http.api.platform", Form::Text, true},
    {"http.api.client", Form::Text, true},
    {"http.timeout", Form::Duration},
    {"http.max_body_bytes", Form::Bytes},
    {"metrics.listen", Form::Text},
    {"updater.lease", Form::Bool},
    {"updater.lease_buffer_bytes", Form::Bytes},
    {"shutdown.drain", Form::Duration},
};

bool isKnownKey(std::string_view path) {
  return std::any_of(std::begin(kKeys), std::end(kKeys), [&](const KeyForm& k) { return k.key == path; });
}

bool isCollection(const Value& v) { return v.kind == Value::Kind::Map || v.kind == Value::Kind::Seq; }

// An integer of the right form: a YAML integer, a text that reads as one, or a float without a
// fraction. Unlike ToInt, a boolean, a fraction or an unreadable text is no integer.
std::optional<int64_t> intForm(const Value* v) {
  if (v == nullptr) return std::nullopt;
  switch (v->kind) {
    case Value::Kind::Int:
      return v->integer;
    case Value::Kind::Text:
      return ParseIntText(v->text);
    case Value::Kind::Float:
      // Both bounds are exact as doubles. The upper one, 2^63, is excluded because it no longer
      // fits int64_t, and casting it would be undefined; NaN fails the test as well.
      if (!(v->number >= -9223372036854775808.0 && v->number < 9223372036854775808.0)) return std::nullopt;
      // 5.0 is accepted as 5, while 5.5 is refused, not cut to 5.
      if (std::trunc(v->number) != v->number) return std::nullopt;
      return static_cast<int64_t>(v->number);
    default:
      return std::nullopt;
  }
}

// Why a list is of the wrong form, or nullopt when it is of the right one.
std::optional<std::string_view> listFault(const Value& v) {
  if (v.kind == Value::Kind::Map) return "a mapping";
  // A lone scalar is accepted as a list of one item.
  if (v.kind != Value::Kind::Seq) return std::nullopt;
  for (const Value& item : v.seq) {
    if (item.kind == Value::Kind::Map) return "an item is a mapping";
    if (item.kind == Value::Kind::Seq) return "an item is a sequence";
    if (item.kind == Value::Kind::Null) return "an item is null";
  }
  return std::nullopt;
}

// The value as a warning names it: a scalar as written (a text quoted), a collection by its kind
// only, so that a password written as a list never reaches the log.
std::string describe(const Value& v) {
  switch (v.kind) {
    case Value::Kind::Text:
      return text::Quote(v.text);
    case Value::Kind::Map:
      return "a mapping";
    case Value::Kind::Seq:
      return "a sequence";
    default:
      return ToText(&v);
  }
}

// The warning for the value of `k`, or nullopt when its form is right.
std::optional<std::string> formWarning(const KeyForm& k, const Value& v) {
  // The forms are tested with the same helpers that the getters use, so a warning about a default
  // matches what the getter returns. `v` is a value that is present; Warnings skips absent keys.
  const std::string key = text::Quote(k.key);
  switch (k.form) {
    case Form::Text:
      // Anything but a mapping or a sequence passes here, null included.
      if (!isCollection(v)) return std::nullopt;
      return fmt::format("Configuration key {} is not a text ({}); {}", key, describe(v),
                         k.original ? "it reads as empty text" : "its default applies");
    case Form::Int:
    case Form::Bytes:
      if (auto n = intForm(&v)) {
        // Zero or a negative number is fine for an Int key but not for a Bytes key: 0 for
        // "ws.send_queue_bytes" gets the warning below, and bytesOr falls back to the default.
        if (k.form == Form::Int || *n > 0) return std::nullopt;
        return fmt::format("Configuration key {} is not a positive number of bytes ({}); its default applies",
                           key, describe(v));
      }
      // The getters of these keys go through ToInt, so the text shows the number that GetInt will
      // return.
      if (k.original) {
        return fmt::format("Configuration key {} is not an integer ({}); it reads as {}", key, describe(v),
                           ToInt(&v));
      }
      return fmt::format("Configuration key {} is not an integer ({}); its default applies", key,
                         describe(v));
    case Form::Duration:
      // Tests whether there is a duration, not how long it is: "0s" is of the right form.
      if (toDuration(&v)) return std::nullopt;
      return fmt::format(
          "Configuration key {} is not a duration ({}; e.g. \"10s\", \"250ms\"); its default applies", key,
          describe(v));
    case Form::Bool:
      // The optional is tested, not the boolean inside it, so `false` draws no warning.
      if (toBool(&v)) return std::nullopt;
      return fmt::format("Configuration key {} is not true or false ({}); its default applies", key,
                         describe(v));
    case Form::TextList:
      if (auto fault = listFault(v)) {
        return fmt::format("Configuration key {} is not a list of texts ({}); its default applies", key,
                           *fault);
      }
      return std::nullopt;
  }
  return std::nullopt;
}

// Leaf paths of the tree, nested and dotted keys joined alike with ".".
void collectPaths(const Value::Map& map, const std::string& prefix, std::vector<std::string>& out) {
  // A `db` inside a `redis` mapping and a top-level key written "redis.db" both give the path
  // "redis.db". A sequence counts as a leaf, and an empty mapping adds no path.
  for (const auto& [key, value] : map) {
    std::string path = prefix.empty() ? key : prefix + "." + key;
    // A known key holding a mapping is one value of the wrong form, not a section of its own.
    if (value.kind == Value::Kind::Map && !isKnownKey(path)) {
      collectPaths(value.map, path, out);
    } else {
      out.push_back(std::move(path));
    }
  }
}

// The value of a key beyond the original ten: its own when of the right form, else the default.
int64_t intOr(std::string_view key, int64_t fallback) {
  // Only the form is checked, not the range: zero and negative numbers are returned as written.
  return intForm(Lookup(gTree, key)).value_or(fallback);
}
int64_t bytesOr(std::string_view key, int64_t fallback) {
  // With a default of 1000, a value of 0 or -5 gives 1000 and a value of 1 stays 1.
  const int64_t bytes = intOr(key, fallback);
  return bytes > 0 ? bytes : fallback;
}

}  // namespace

// Each step returns its error at once, and the tree is replaced only after a successful parse, so
// a failed call leaves the earlier one in place.
Status InitConfig(std::string_view searchDir) {
  const std::string dir = cleanDir(searchDir);
  Result<std::string> path = findFile(dir);
  if (!path) return path.error();
  Result<std::string> content = sys::ReadWholeFile(*path);
  if (!content) return content.error();
  Result<Value::Map> tree = ParseTree(*content);
  if (!tree) return Error{"While parsing config: " + tree.error().message};
  // The assignment takes no lock, so it has to be over before other threads start to read
  // settings.
  gTree = std::move(*tree);
  return Status::Ok();
}

// Copies the values out, so the result does not change if the tree is loaded again. The designated
// initializers must keep the order in which the members are declared.
Settings ReadSettings() {
  return Settings{
      .ws = {.listen = GetWsListenAddress(),
             .jwtPublic = GetJWTCertificate(),
             .handshakeTimeout = GetWsHandshakeTimeout(),
             .authTimeout = GetWsAuthTimeout(),
             .maxPending = GetWsMaxPending(),
             .maxPendingPerIp = GetWsMaxPendingPerIp(),
             .readLimit = GetWsReadLimit(),
             .maxSubscriptions = GetWsMaxSubscriptions(),
             .sendQueueBytes = GetWsSendQueueBytes()},
      .log = {.level = GetLogLevel()},
      .redis = {.sentinelAddrs = GetRedisSentinelAddrs(),
                .master = GetRedisMaster(),
                .db = GetRedisDatabase(),
                .username = GetRedisUsername(),
                .password = GetRedisPassword(),
                .sentinelPassword = GetRedisSentinelPassword(),
                .sharedSubscriptions = GetRedisSharedSubscriptions(),
                .subscribeReplicas = GetRedisSubscribeReplicas()},
      .http = {.apiBrand = GetHttpApiBrand(),
               .apiPlatform = GetHttpApiPlatform(),
               .apiClient = GetHttpApiClient(),
               .timeout = GetHttpTimeout(),
               .maxBodyBytes = GetHttpMaxBodyBytes()},
      .metrics = {.listen = GetMetricsListen()},
      .updater = {.lease = GetUpdaterLease(), .leaseBufferBytes = GetUpdaterLeaseBufferBytes()},
      .shutdown = {.drain = GetShutdownDrain()},
      .warnings = Warnings(),
  };
}

// An absent key reaches the conversion as a null pointer, so ToText and ToInt decide what it reads
// as.
std::string GetString(std::string_view key) { return ToText(Lookup(gTree, key)); }
int64_t GetInt(std::string_view key) { return ToInt(Lookup(gTree, key)); }

std::string GetWsListenAddress() { return GetString("ws.listen"); }
std::string GetJWTCertificate() { return GetString("ws.jwt_public"); }

log::Level GetLogLevel() {
  const int64_t n = GetInt("log.level");
  // Guards the cast: a level of 7 or -1 gives Error, not an enum value outside 0 to 6.
  if (n >= 0 && n <= 6) return static_cast<log::Level>(n);
  return log::Level::Error;
}

// GetRedisSentinelAddrs uses this pair as its only entry when no usable list is configured.
std::string GetRedisSentinelAddr() {
  return fmt::format("{}:{}", GetString("redis.sentinel_host"), GetInt("redis.sentinel_port"));
}
std::string GetRedisMaster() { return GetString("redis.master"); }
int64_t GetRedisDatabase() { return GetInt("redis.db"); }
std::string GetHttpApiBrand() { return GetString("http.api.brand"); }
std::string GetHttpApiPlatform() { return GetString("http.api.platform"); }
std::string GetHttpApiClient() { return GetString("http.api.client"); }

// Tells only that the key is present; its value may still be of the wrong form.
bool Has(std::string_view key) { return Lookup(gTree, key) != nullptr; }

std::optional<std::chrono::milliseconds> GetDuration(std::string_view key) {
  return toDuration(Lookup(gTree, key));
}

// Lenient where listFault is strict: unusable items are skipped, so [a, null, b] gives a and b. An
// absent key and a mapping both give an empty list.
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
  const Value* v = Lookup(gTree, "redis.sentinel_addrs");
  std::vector<std::string> addrs;
  // A single bad item drops the whole list, as the warning says; otherwise GetStringList would
  // quietly return a shortened one.
  if (v != nullptr && !listFault(*v)) addrs = GetStringList("redis.sentinel_addrs");
  // Covers an absent, faulty or empty list, so callers get at least one address.
  if (addrs.empty()) addrs.push_back(GetRedisSentinelAddr());
  return addrs;
}
std::string GetRedisUsername() { return GetString("redis.username"); }
std::string GetRedisPassword() { return GetString("redis.password"); }
std::string GetRedisSentinelPassword() { return GetString("redis.sentinel_password"); }

std::chrono::milliseconds GetWsHandshakeTimeout() {
  // Defaults come from a default-constructed settings struct, so each number is kept in one place;
  // the getters below do the same.
  return GetDuration("ws.handshake_timeout").value_or(WsSettings{}.handshakeTimeout);
}
std::chrono::milliseconds GetWsAuthTimeout() {
  return GetDuration("ws.auth_timeout").value_or(WsSettings{}.authTimeout);
}

// A configured integer wins, even zero or a negative one. Otherwise the default is half the soft
// limit on open descriptors: a limit of 1024 gives 512.
int64_t GetWsMaxPending() {
  if (auto n = intForm(Lookup(gTree, "ws.max_pending"))) return *n;
  struct rlimit lim;
  // Infinity has to be caught before the division, because half of it would be an enormous count.
  // A failed call gets the same 1048576.
  if (::getrlimit(RLIMIT_NOFILE, &lim) != 0 || lim.rlim_cur == RLIM_INFINITY) return 1 << 20;
  // A descriptor limit of 0 or 1 would halve to 0, so the result is raised to 1.
  return std::max<int64_t>(1, static_cast<int64_t>(lim.rlim_cur / 2));
}
int64_t GetWsMaxPendingPerIp() { return intOr("ws.max_pending_per_ip", WsSettings{}.maxPendingPerIp); }
int64_t GetWsReadLimit() { return intOr("ws.read_limit", WsSettings{}.readLimit); }
// Has no default here: nullopt tells the caller that no usable value was set, as with
// GetHttpTimeout and GetShutdownDrain.
std::optional<int64_t> GetWsMaxSubscriptions() { return intForm(Lookup(gTree, "ws.max_subscriptions")); }
std::optional<std::chrono::milliseconds> GetHttpTimeout() { return GetDuration("http.timeout"); }
std::string GetMetricsListen() { return GetString("metrics.listen"); }
// `value_or` replaces only a missing value, so an explicit `false` is kept even where the default
// is true.
bool GetUpdaterLease() { return toBool(Lookup(gTree, "updater.lease")).value_or(UpdaterSettings{}.lease); }
bool GetRedisSharedSubscriptions() {
  return toBool(Lookup(gTree, "redis.shared_subscriptions")).value_or(RedisSettings{}.sharedSubscriptions);
}
bool GetRedisSubscribeReplicas() {
  return toBool(Lookup(gTree, "redis.subscribe_replicas")).value_or(RedisSettings{}.subscribeReplicas);
}
int64_t GetWsSendQueueBytes() { return bytesOr("ws.send_queue_bytes", WsSettings{}.sendQueueBytes); }
int64_t GetHttpMaxBodyBytes() { return bytesOr("http.max_body_bytes", HttpSettings{}.maxBodyBytes); }
int64_t GetUpdaterLeaseBufferBytes() {
  return bytesOr("updater.lease_buffer_bytes", UpdaterSettings{}.leaseBufferBytes);
}
std::optional<std::chrono::milliseconds> GetShutdownDrain() { return GetDuration("shutdown.drain"); }

std::vector<std::string> Warnings() {
  std::vector<std::string> out;
  std::set<std::string_view> sections;
  // The sections are the first parts of the known keys, such as "ws" and "redis". The views point
  // into string literals, so they stay valid.
  for (const KeyForm& k : kKeys) sections.insert(k.key.substr(0, k.key.find('.')));
  std::vector<std::string> paths;
  collectPaths(gTree, "", paths);
  for (const std::string& path : paths) {
    // Unknown top-level sections are passed over in silence: "redis.databse" is reported but
    // "other.thing" is not. A path without a dot is compared whole, so a plain `ws: 5` is reported
    // as the unknown key "ws".
    if (!sections.contains(std::string_view(path).substr(0, path.find('.')))) continue;
    // Known keys are left to the loop below, which checks their form, so no key is reported twice.
    if (isKnownKey(path)) continue;
    out.push_back(fmt::format("Unknown configuration key {} is ignored", text::Quote(path)));
  }
  for (const KeyForm& k : kKeys) {
    const Value* v = Lookup(gTree, k.key);
    // Leaving a key out is no mistake and gives no warning.
    if (v == nullptr) continue;
    if (auto warning = formWarning(k, *v)) out.push_back(std::move(*warning));
  }
  return out;
}

}  // namespace realtime::config
