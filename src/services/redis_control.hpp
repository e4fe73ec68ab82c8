#pragma once
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "lib/redis/client.hpp"
#include "src/config/settings.hpp"

namespace realtime::services {

inline constexpr int64_t kCallStateExpirySeconds = 10800;

// Gives every Redis client made below its Sentinels, master, database and credentials: once at
// start-up, before the first client.
void ConfigureRedis(const config::RedisSettings& settings);

// A new, independent client for the configured Sentinel, master and database. Opens nothing and
// cannot fail. With "redis.subscribe_replicas" its subscriptions go to a replica of the master.
std::shared_ptr<redis::Client> CreateFailOverClient(boost::asio::any_io_executor executor);

// The live views' share of the control subscription (redis.local_matching): `tap` is told every
// event the control subscription's reader queues, and when the subscription comes up or is lost,
// on the control task's executor. Once, from any thread, before or after the control task starts.
void SetControlTap(std::shared_ptr<redis::QueueTap> tap);

// The control task: subscribes to "trunks:*" and "users:*" and applies each event in order; with
// `updater.lease`, only while this instance holds the updater lease. Never returns.
boost::asio::awaitable<void> InitRedisControlClients(config::UpdaterSettings updater);

// With `updater.lease`: stops applying events for good and gives the lease back when it is ours,
// so that a standby takes it over at its next attempt (a drain). On the control task's executor;
// without the setting it does nothing.
boost::asio::awaitable<void> HandOverUpdaterLease();

// The value of a call-state key after one event of its channel, given its value before (nullopt:
// the key is absent): the change that updateCurrentCallsStatus makes in Redis, without Redis. A
// payload or a stored value that does not decode leaves the value as it was.
std::optional<std::string> CallStateAfter(std::optional<std::string> stored, std::string_view payload);

// Applies one received event to the call-state store.
boost::asio::awaitable<void> updateCurrentCallsStatus(const redis::Message& msg, redis::Client& redisClient);

}  // namespace realtime::services
