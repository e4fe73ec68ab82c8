// The WebSocket server: its worker threads and the accept loop that hands them connections.
#include "src/websocket/websocket.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>

#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <exception>
#include <limits>
#include <memory>
#include <thread>
#include <utility>
#include <vector>

#include "lib/base/exception_text.hpp"
#include "lib/base/heap.hpp"
#include "lib/base/heap_trim.hpp"
#include "lib/base/notify.hpp"
#include "lib/net/listener.hpp"
#include "src/log/log.hpp"
#include "src/metrics/metrics.hpp"
#include "src/websocket/connection_registry.hpp"
#include "src/websocket/conversation.hpp"
#include "src/websocket/drain.hpp"
#include "src/websocket/pending_limiter.hpp"
#include "src/websocket/shared_hub.hpp"
#include "src/websocket/task_failure.hpp"

namespace realtime::websocket {

namespace {

using asio::ip::tcp;
using boost::system::error_code;

// Connections accepted and ended so far: the churn that the heap trim follows.
std::atomic<uint64_t> connectionChurn{0};

// Connections are spread round-robin over single-threaded I/O contexts: one connection's socket,
// tasks, timers and Redis client all live on one of them, so they need no strand and threads do
// not contend for one scheduler. Each worker keeps a registry of its connections, for a drain.
class WorkerPool {
 public:
  struct Worker {
    asio::io_context ctx{1};
    ConnectionRegistry registry{ctx.get_executor()};
  };

  explicit WorkerPool(unsigned n) {
    workers_.reserve(n);
    for (unsigned i = 0; i < n; ++i) {
      workers_.push_back(std::make_unique<Worker>());
      guards_.emplace_back(workers_.back()->ctx.get_executor());
    }
  }
  Worker& next() { return *workers_[next_++ % workers_.size()]; }
  template <class F>
  void each(F f) {
    for (auto& worker : workers_) f(worker->ctx);
  }
  std::vector<DrainWorker> drainTargets() {
    std::vector<DrainWorker> out;
    for (auto& worker : workers_) out.push_back({worker->ctx.get_executor(), &worker->registry});
    return out;
  }
  void start() {
    // With shared subscriptions a worker allocates little per message, and thousands of idle
    // connections each keep a few small blocks: without thread caches they stay packed (in
    // bench/report: memory per idle client). Per-view subscriptions allocate per message, so
    // there the caches stay.
    const bool cacheless = SharedEnabled();
    for (auto& worker : workers_) {
      threads_.emplace_back([c = &worker->ctx, cacheless] {
        pthread_setname_np(pthread_self(), "ws-worker");  // what ps and top show for it
        if (cacheless) heap::SetThreadCache(false);
        c->run();
        log::Fatal("websocket worker stopped");
      });
    }
  }

 private:
  std::vector<std::unique_ptr<Worker>> workers_;
  std::vector<asio::executor_work_guard<asio::io_context::executor_type>> guards_;
  std::vector<std::thread> threads_;
  size_t next_ = 0;
};

template <class Socket>
asio::ip::address peerAddress(const Socket& socket) {
  error_code ec;
  auto addr = socket.remote_endpoint(ec).address();
  if (addr.is_v6() && addr.to_v6().is_v4_mapped())
    addr = asio::ip::make_address_v4(asio::ip::v4_mapped, addr.to_v6());
  return addr;
}

asio::awaitable<void> acceptLoop(tcp::acceptor& acceptor, WorkerPool& workers, PendingLimiter& pendingLimiter,
                                 const ConversationSettings& settings) {
  EvictionReport evictions(acceptor.get_executor(), pendingLimiter);
  WorkerPool::Worker* chosen = nullptr;  // the worker of the accept under way
  const error_code failed = co_await net::AcceptWithBackOff(
      acceptor,
      [&] {
        chosen = &workers.next();
        return asio::any_io_executor(chosen->ctx.get_executor());
      },
      [&](tcp::socket socket) {
        connectionChurn.fetch_add(1, std::memory_order_relaxed);
        const auto worker = socket.get_executor();
        // At the bound the oldest pending connection makes room: one that floods the bound only
        // pushes out its own connections, while a real client is past it within milliseconds.
        PendingLimiter::Eviction evicted = PendingLimiter::Eviction::None;
        auto slot = pendingLimiter.Acquire(peerAddress(socket), worker, &evicted);
        if (evicted != PendingLimiter::Eviction::None) {
          metrics::PendingRefused();
          evictions.add(evicted);
        }
        // Frames go out as they are written; batching is done above, not by Nagle's delay.
        error_code ignored;
        socket.set_option(tcp::no_delay(true), ignored);
        asio::co_spawn(worker,
                       ServeConnection(std::move(socket), std::move(slot), chosen->registry, settings),
                       [](std::exception_ptr e) {
                         connectionChurn.fetch_add(1, std::memory_order_relaxed);
                         logTaskFailure("Connection task", e);
                       });
      });
  if (!acceptor.is_open()) co_return;  // closed by a drain
  log::Fatal(fmt::format("accept tcp: {}", failed.message()));
}

}  // namespace

void OnWorkerStart(asio::io_context& ioc, unsigned threads, const config::Settings& all) {
  const config::WsSettings& ws = all.ws;
  const std::string& address = ws.listen;
  log::Infof("Initializing websocket server on {}...", address);
  // An empty address is port 80 on all interfaces.
  auto listened = net::Listen(ioc, address.empty() ? ":80" : address);
  if (!listened) log::Fatal(listened.error().message);
  // Never destroyed, like the workers below: the accept loop and connections use them until the
  // process ends.
  auto* acceptor = new tcp::acceptor(std::move(*listened));
  auto* settings =
      new ConversationSettings{.accept = {.handshakeTimeout = ws.handshakeTimeout,
                                          .readLimit = uint64_t(ws.readLimit),
                                          .onRefused = metrics::UpgradeRefused},
                               .authTimeout = std::max(ws.authTimeout, std::chrono::milliseconds(0)),
                               .maxSubscriptions = ws.maxSubscriptions};
  ConfigureShared(all.redis.sharedSubscriptions, all.redis.localMatching, ws.sendQueueBytes);
  const int64_t maxPending = ws.maxPending;  // 0 or less: no bound
  auto* pendingLimiter = new PendingLimiter(maxPending > 0 ? maxPending : std::numeric_limits<int64_t>::max(),
                                            ws.maxPendingPerIp);

  // Never destroyed: its threads run until the process ends.
  auto* workers = new WorkerPool(threads == 0 ? 1 : threads);
  workers->start();
  asio::co_spawn(ioc, acceptLoop(*acceptor, *workers, *pendingLimiter, *settings), [](std::exception_ptr e) {
    if (e) log::Fatal(text::ExceptionText(e));
  });

  asio::co_spawn(ioc,
                 heap::TrimAfterChurn(connectionChurn,
                                      [workers] {
                                        workers->each([](asio::io_context& ctx) {
                                          asio::post(ctx, [] { heap::ReleaseThreadCache(); });
                                        });
                                      }),
                 asio::detached);

  // Without the setting no signal is handled: SIGTERM and SIGINT end the process at once.
  if (all.shutdown.drain) {
    DrainOnSignal(ioc, *all.shutdown.drain, workers->drainTargets(), [acceptor] {
      error_code ignored;
      acceptor->close(ignored);
    });
  }

  // The listener listens: start-up is complete for systemd (Type=notify).
  if (auto st = notify::Ready(); !st) log::Warning(st.error().message);
  ioc.run();
  log::Fatal("websocket server stopped");
}

}  // namespace realtime::websocket
