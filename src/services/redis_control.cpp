#include "lib/base/exception_text.hpp"
#include "src/services/redis_control.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <exception>
#include <vector>

#include "lib/base/sleep.hpp"
#include "src/log/log.hpp"
#include "src/metrics/metrics.hpp"
#include "src/services/event_data.hpp"
#include "src/services/lease.hpp"

namespace realtime::services {

namespace asio = boost::asio;

namespace {

constexpr auto kControlRestartPause = std::chrono::seconds(1);

// Set once at start-up, read-only afterwards.
redis::Options gOptions;

}  // namespace

void ConfigureRedis(const config::RedisSettings& settings) {
  gOptions = redis::Options{.masterName = settings.master,
                            .sentinelAddrs = settings.sentinelAddrs,
                            .db = settings.db,
                            .username = settings.username,
                            .password = settings.password,
                            .sentinelPassword = settings.sentinelPassword};
}

// The clients of one executor share their Sentinel connections, switch watch and command pool;
// each keeps its own subscriptions.
std::shared_ptr<redis::Client> CreateFailOverClient(asio::any_io_executor executor) {
  return redis::NewSharedFailoverClient(std::move(executor), gOptions);
}

asio::awaitable<void> InitRedisControlClients(config::UpdaterSettings updater) {
  auto executor = co_await asio::this_coro::executor;
  // The control task's client shares nothing with the WebSocket side.
  auto redisClient = redis::NewFailoverClient(executor, gOptions);
  log::Info("Initializing generic channel subscriber");
  // The client keeps the patterns and subscribes whenever it gets a connection.
  std::vector<std::string> channelPatterns{"trunks:*", "users:*"};
  auto queue = redisClient->PSubscribeQueue(std::move(channelPatterns));
  metrics::SetReadinessProbe([queue] { return queue->Up(); });
  // With several instances on one master, only the holder of the lease applies events; the
  // others receive the same events and leave them to it. Without the setting no lease command
  // is ever sent.
  std::shared_ptr<UpdaterLease> lease;
  if (updater.lease) {
    lease = std::make_shared<UpdaterLease>(redisClient);
    lease->Start();
  }
  // The task must not end: a fault while applying events is logged and the loop starts again.
  for (;;) {
    std::exception_ptr fault;
    try {
      for (;;) {
        redis::Message msg = co_await queue->Next();
        if (lease && !lease->Held()) continue;
        co_await updateCurrentCallsStatus(msg, *redisClient);
        metrics::ControlEventApplied(std::chrono::steady_clock::now() - msg.received);
      }
    } catch (...) {
      fault = std::current_exception();
    }
    log::Errorf("Control task failed: {}; starting again in {} s", text::ExceptionText(fault),
                kControlRestartPause.count());
    co_await timing::SleepFor(kControlRestartPause);
  }
}

asio::awaitable<void> updateCurrentCallsStatus(const redis::Message& msg, redis::Client& redisClient) {
  const std::string& channel = msg.channel;
  const std::string& payload = msg.payload;

  auto eventData = DecodeEventData(payload);
  if (!eventData) {
    log::Errorf("Error: {}", eventData.error().message);
    co_return;
  }
  const std::string& event = eventData->Event;

  // The results of DEL and SETEX are not looked at: a lost change ends with the key's expiry.
  if (event == "Terminated") {
    log::Debugf("[DEL] {}", channel);
    (void)co_await redisClient.Del(channel);
    co_return;
  }
  if (event == "Trying") {
    log::Debugf("[SETEX] {}\n{}", channel, payload);
    (void)co_await redisClient.SetEx(channel, kCallStateExpirySeconds, payload);
    co_return;
  }

  auto stored = co_await redisClient.Get(channel);
  if (!stored) {
    log::Errorf("Error converting result to string: {}", stored.error().message);
    co_return;
  }
  if (!stored->has_value()) co_return;
  const std::string& dataStr = **stored;

  auto data = DecodeEventData(dataStr);
  if (!data) {
    log::Errorf("Error: {}", data.error().message);
    co_return;
  }
  if (event == "UpdateCLID") {
    data->Party = eventData->Party;
    log::Debugf("[SETEX] {} {} => party {}", channel, event, eventData->Party);
  } else {
    data->Event = event;
    log::Debugf("[SETEX] {} {}", channel, event);
  }
  (void)co_await redisClient.SetEx(channel, kCallStateExpirySeconds, EncodeEventData(*data));
}

}  // namespace realtime::services
