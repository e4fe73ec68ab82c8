#pragma once
#include <cstdint>
#include <string>
#include <string_view>

#include "lib/base/result.hpp"
#include "src/log/level.hpp"

namespace realtime::config {

inline constexpr std::string_view kSearchDir = "/opt/corvane/palendrix/microservices/realtime/configs";
inline constexpr std::string_view kBaseName = "config";

// Finds and reads the configuration file into the process-wide tree (all or nothing).
// The directory is a parameter only so that tests can point elsewhere.
Status InitConfig(std::string_view searchDir = kSearchDir);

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

}  // namespace realtime::config
