#pragma once
// The service's settings: built once at start-up from the configuration file (config::ReadSettings)
// and handed to the parts that need them; nothing reads the configuration tree afterwards. Each
// member's initializer is the value that applies when its key is absent or of the wrong form.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "src/log/level.hpp"

namespace realtime::config {

struct WsSettings {
  std::string listen;     // "ws.listen"; empty: port 80 on all interfaces
  std::string jwtPublic;  // "ws.jwt_public"
  std::chrono::milliseconds handshakeTimeout = std::chrono::seconds(10);  // "ws.handshake_timeout"
  std::chrono::milliseconds authTimeout = std::chrono::seconds(30);       // "ws.auth_timeout"
  // "ws.max_pending"; when absent, half of the process's descriptor limit (as raised at start).
  int64_t maxPending = 0;
  int64_t maxPendingPerIp = 0;                // "ws.max_pending_per_ip"; 0: no bound
  int64_t readLimit = 65536;                  // "ws.read_limit", bytes
  std::optional<int64_t> maxSubscriptions;    // "ws.max_subscriptions"; none: no cap
  int64_t sendQueueBytes = int64_t(4) << 20;  // "ws.send_queue_bytes"
};

struct LogSettings {
  log::Level level = log::Level::Panic;  // "log.level"
};

struct RedisSettings {
  // "redis.sentinel_addrs", or else the one address "redis.sentinel_host":"redis.sentinel_port".
  std::vector<std::string> sentinelAddrs;
  std::string master;                // "redis.master"
  int64_t db = 0;                    // "redis.db"
  std::string username;              // "redis.username"
  std::string password;              // "redis.password"
  std::string sentinelPassword;      // "redis.sentinel_password"
  bool sharedSubscriptions = false;  // "redis.shared_subscriptions"
  bool subscribeReplicas = false;    // "redis.subscribe_replicas"
  bool localMatching = false;        // "redis.local_matching"
};

struct HttpSettings {
  std::string apiBrand;                              // "http.api.brand"
  std::string apiPlatform;                           // "http.api.platform"
  std::string apiClient;                             // "http.api.client"
  std::optional<std::chrono::milliseconds> timeout;  // "http.timeout"; none: no limit
  int64_t maxBodyBytes = int64_t(1) << 20;           // "http.max_body_bytes"
};

struct MetricsSettings {
  std::string listen;  // "metrics.listen"; empty: no metrics listener
};

struct UpdaterSettings {
  bool lease = false;                            // "updater.lease"
  int64_t leaseBufferBytes = int64_t(64) << 20;  // "updater.lease_buffer_bytes"
};

struct ShutdownSettings {
  std::optional<std::chrono::milliseconds> drain;  // "shutdown.drain"; none: no signal handler
};

struct Settings {
  WsSettings ws;
  LogSettings log;
  RedisSettings redis;
  HttpSettings http;
  MetricsSettings metrics;
  UpdaterSettings updater;
  ShutdownSettings shutdown;
  // What start-up warns about, one text each (config::Warnings()).
  std::vector<std::string> warnings;
};

}  // namespace realtime::config
