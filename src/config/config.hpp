#pragma once
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lib/base/result.hpp"
#include "src/config/settings.hpp"
#include "src/log/level.hpp"

namespace realtime::config {

inline constexpr std::string_view kSearchDir = "/opt/corvane/palendrix/microservices/realtime/configs";
inline constexpr std::string_view kBaseName = "config";

// Finds and reads the configuration file into the process-wide tree (all or nothing).
// The directory is a parameter only so that tests can point elsewhere.
Status InitConfig(std::string_view searchDir = kSearchDir);

// Every setting, each from its accessor below, with the warnings. Called once at start-up, after
// InitConfig; the accessors read the tree and are not called after start-up.
Settings ReadSettings();

// Generic lookups by dotted key (case-insensitive), with the text and integer conversions.
std::string GetString(std::string_view key);
int64_t GetInt(std::string_view key);

std::string GetWsListenAddress();
std::string GetJWTCertificate();
log::Level GetLogLevel();
std::string GetRedisSentinelAddr();
std::string GetRedisMaster();
int64_t GetRedisDatabase();
std::string GetHttpApiBrand();
std::string GetHttpApiPlatform();
std::string GetHttpApiClient();

// Settings beyond the original ten keys. Each one's absence keeps the behaviour the service had
// without it; a value of the wrong form counts as absent and is reported by Warnings(). The
// defaults are the initializers in settings.hpp.

// Whether the key is present with a non-null value.
bool Has(std::string_view key);
// A duration: an integer or a float is seconds; a text is a sequence of number+unit pairs with
// units "ms", "s", "m", "h" ("10s", "1m30s", "250ms"). nullopt when absent or malformed.
std::optional<std::chrono::milliseconds> GetDuration(std::string_view key);
// A YAML sequence of texts (scalars converted like GetString); a lone scalar is a list of one.
std::vector<std::string> GetStringList(std::string_view key);

// Sentinels to try in order: "redis.sentinel_addrs" when present and not empty, else the one
// address of GetRedisSentinelAddr().
std::vector<std::string> GetRedisSentinelAddrs();
std::string GetRedisUsername();          // "redis.username"; empty: AUTH with the password alone
std::string GetRedisPassword();          // "redis.password"; empty: no AUTH to Redis
std::string GetRedisSentinelPassword();  // "redis.sentinel_password"; empty: no AUTH to Sentinels

std::chrono::milliseconds GetWsHandshakeTimeout();  // "ws.handshake_timeout", default 10 s
std::chrono::milliseconds GetWsAuthTimeout();       // "ws.auth_timeout", default 30 s
// "ws.max_pending": connections in the handshake or before their first accepted credentials
// message; default half of the process's descriptor limit (read when called).
int64_t GetWsMaxPending();
int64_t GetWsMaxPendingPerIp();                             // "ws.max_pending_per_ip", default 0 = no bound
int64_t GetWsReadLimit();                                   // "ws.read_limit", default 65536 bytes
std::optional<int64_t> GetWsMaxSubscriptions();             // "ws.max_subscriptions", absent = no cap
std::optional<std::chrono::milliseconds> GetHttpTimeout();  // "http.timeout", absent = none
std::string GetMetricsListen();                             // "metrics.listen", empty = no metrics listener
// "updater.lease" (a YAML boolean), default false: only the instance holding the lease in Redis
// applies events to the call-state store.
bool GetUpdaterLease();
// "redis.shared_subscriptions" (a YAML boolean), default false: one pattern subscription per
// distinct pattern for the whole process, fanned out to its live views, instead of one per view.
bool GetRedisSharedSubscriptions();
// "redis.subscribe_replicas" (a YAML boolean), default false: the live views' subscriptions on a
// replica of the master found through the Sentinel; the control task stays on the master.
bool GetRedisSubscribeReplicas();
// "ws.send_queue_bytes", default 4 MiB: in both subscription modes, the most bytes a live view may
// have waiting to be written before it is closed with 1011.
int64_t GetWsSendQueueBytes();
int64_t GetHttpMaxBodyBytes();         // "http.max_body_bytes": bound on a platform API answer body
int64_t GetUpdaterLeaseBufferBytes();  // "updater.lease_buffer_bytes": the standby's replay buffer
// "shutdown.drain": how long to drain on SIGTERM/SIGINT; absent: no signal handler.
std::optional<std::chrono::milliseconds> GetShutdownDrain();

// What start-up should warn about, one text each: keys under the known sections that no setting
// reads (likely misspelt), and present values of the wrong form, each named with its key and
// (for a scalar) its value. A key of the original ten still reads as 0 or empty text then.
std::vector<std::string> Warnings();

}  // namespace realtime::config
