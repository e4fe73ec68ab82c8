#include "src/services/redis_control.hpp"
#include "lib/base/exception_text.hpp"

#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <exception>
#include <functional>
#include <utility>
#include <vector>

#include "lib/base/sleep.hpp"
#include "src/log/log.hpp"
#include "src/metrics/metrics.hpp"
#include "src/services/control_ping.hpp"
#include "src/services/lease.hpp"
#include "src/services/leased_control.hpp"
#include "src/services/store_join.hpp"
#include "src/services/switch_replay.hpp"

namespace realtime::services {

namespace asio = boost::asio;

namespace {

constexpr auto kControlRestartPause = std::chrono::seconds(1);

// Set once at start-up, read-only afterwards.
redis::Options gOptions;

// The control task under the lease, for a hand-over; on the control task's executor only.
std::shared_ptr<LeasedControl> gLeasedControl;

}  // namespace

void ConfigureRedis(const config::RedisSettings& settings) {
  gOptions = redis::Options{.masterName = settings.master,
                            .sentinelAddrs = settings.sentinelAddrs,
                            .db = settings.db,
                            .username = settings.username,
                            .password = settings.password,
                            .sentinelPassword = settings.sentinelPassword,
                            .subscribeReplicas = settings.subscribeReplicas};
  gOptions.notice = [](const std::string& line) { log::Info(line); };
}

// The clients of one executor share their Sentinel connections, switch watch and command pool;
// each keeps its own subscriptions.
std::shared_ptr<redis::Client> CreateFailOverClient(asio::any_io_executor executor) {
  return redis::NewSharedFailoverClient(std::move(executor), gOptions);
}

namespace {

// Runs `body` for the life of the process: a fault is logged and the body starts again.
template <class Body>
asio::awaitable<void> restarting(Body body) {
  auto executor = co_await asio::this_coro::executor;
  for (;;) {
    std::exception_ptr fault;
    try {
      co_await body();
    } catch (...) {
      fault = std::current_exception();
    }
    log::Errorf("Control task failed: {}; starting again in {} s", text::ExceptionText(fault),
                kControlRestartPause.count());
    co_await timing::SleepFor(kControlRestartPause);
  }
}

}  // namespace

asio::awaitable<void> InitRedisControlClients(config::UpdaterSettings updater) {
  auto executor = co_await asio::this_coro::executor;
  // The control task's client shares nothing with the WebSocket side. Its subscription and its
  // writes are the master's: replicas serve only the live views.
  redis::Options options = gOptions;
  options.subscribeReplicas = false;
  auto redisClient = redis::NewFailoverClient(executor, std::move(options));
  log::Info("Initializing generic channel subscriber");
  // The client keeps the patterns and subscribes whenever it gets a connection.
  std::vector<std::string> channelPatterns{"trunks:*", "users:*"};
  auto queue = redisClient->PSubscribeQueue(std::move(channelPatterns));
  // Ready while the subscription is up and the control connection answers its PINGs.
  auto ping = std::make_shared<ControlPing>(redisClient);
  ping->Start();
  metrics::SetReadinessProbe([queue, ping] { return queue->Up() && ping->Answering(); });
  auto progress = std::make_shared<StoreProgress>(executor);
  if (!updater.lease) {
    SetStoreJoinSource(executor, queue, progress, nullptr);
    // Without the setting no lease command is ever sent: every event is applied as it comes.
    auto switchReplay = std::make_shared<SwitchReplay>(redisClient);
    // A move while no event comes is handled too.
    asio::co_spawn(executor, restarting([switchReplay]() -> asio::awaitable<void> {
                     for (;;) {
                       co_await timing::SleepFor(kSwitchPoll);
                       if (!switchReplay->Moved()) continue;
                       auto turn = co_await switchReplay->TakeTurn();
                       co_await switchReplay->ReapplyIfMoved({});
                     }
                   }),
                   asio::detached);
    co_await restarting([&]() -> asio::awaitable<void> {
      for (;;) {
        redis::Message msg = co_await queue->Next();
        auto turn = co_await switchReplay->TakeTurn();
        co_await switchReplay->ReapplyIfMoved({});
        co_await updateCurrentCallsStatus(msg, *redisClient);
        progress->Applied(msg.seq);
        switchReplay->Applied(msg);
        metrics::ControlEventApplied(std::chrono::steady_clock::now() - msg.received);
      }
    });
  }
  // With several instances on one master, only the holder of the lease applies events; the
  // others receive the same events and keep the recent ones for when they take the lease.
  auto lease = std::make_shared<UpdaterLease>(redisClient);
  lease->Start();
  auto control = std::make_shared<LeasedControl>(queue, redisClient, lease,
                                                 static_cast<size_t>(updater.leaseBufferBytes),
                                                 LeaseTiming{}.keepFor(), progress);
  gLeasedControl = control;
  SetStoreJoinSource(executor, queue, progress, control);
  asio::co_spawn(executor, restarting([control] { return control->pump(); }), asio::detached);
  co_await restarting([control] { return control->apply(); });
}

asio::awaitable<void> HandOverUpdaterLease() {
  if (gLeasedControl) co_await gLeasedControl->handOver();
}

}  // namespace realtime::services
