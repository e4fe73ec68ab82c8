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
#include "src/websocket/conversation.hpp"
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
// not contend for one scheduler.
class WorkerPool {
 public:
  explicit WorkerPool(unsigned n) {
    contexts_.reserve(n);
    for (unsigned i = 0; i < n; ++i) {
      contexts_.push_back(std::make_unique<asio::io_context>(1));
      guards_.emplace_back(contexts_.back()->get_executor());
    }
  }
  asio::io_context& next() { return *contexts_[next_++ % contexts_.size()]; }
  template <class F>
  void each(F f) {
    for (auto& ctx : contexts_) f(*ctx);
  }
  void start() {
    // With shared subscriptions a worker allocates little per message, and thousands of idle
    // connections each keep a few small blocks: without thread caches they stay packed (in
    // bench/report: memory per idle client). Per-view subscriptions allocate per message, so
    // there the caches stay.
    const bool cacheless = SharedEnabled();
    for (auto& ctx : contexts_) {
      threads_.emplace_back([c = ctx.get(), cacheless] {
        pthread_setname_np(pthread_self(), "ws-worker");  // what ps and top show for it
        if (cacheless) heap::SetThreadCache(false);
        c->run();
        log::Fatal("websocket worker stopped");
      });
    }
  }

 private:
  std::vector<std::unique_ptr<asio::io_context>> contexts_;
  std::vector<asio::executor_work_guard<asio::io_context::executor_type>> guards_;
  std::vector<std::thread> threads_;
  size_t next_ = 0;
};

template <class Socket>
asio::ip::address peerAddress(const Socket& socket) {
  error_code ec;
  auto addr = socket.remote_endpoint(ec).address();
  if (addr.is_v6() && addr.to_v6().is_v4_mapped()) addr = asio::ip::make_address_v4(asio::ip::v4_mapped, addr.to_v6());
  return addr;
}

asio::awaitable<void> acceptLoop(tcp::acceptor acceptor, WorkerPool& workers, PendingLimiter& pendingLimiter,
                                 const ConversationSettings& settings) {
  EvictionReport evictions(acceptor.get_executor(), pendingLimiter);
  const error_code failed = co_await net::AcceptWithBackOff(
      acceptor, [&workers] { return asio::any_io_executor(workers.next().get_executor()); },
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
        asio::co_spawn(worker, ServeConnection(std::move(socket), std::move(slot), settings),
                       [](std::exception_ptr e) {
                         connectionChurn.fetch_add(1, std::memory_order_relaxed);
                         logTaskFailure("Connection task", e);
                       });
      });
  log::Fatal(fmt::format("accept tcp: {}", failed.message()));
}

}  // namespace

void OnWorkerStart(asio::io_context& ioc, unsigned threads, const config::Settings& all) {
  const config::WsSettings& ws = all.ws;
  const std::string& address = ws.listen;
  log::Infof("Initializing websocket server on {}...", address);
  // An empty address is port 80 on all interfaces.
  auto acceptor = net::Listen(ioc, address.empty() ? ":80" : address);
  if (!acceptor) log::Fatal(acceptor.error().message);
  // Never destroyed, like the workers below: connections use them until the process ends.
  auto* settings = new ConversationSettings{
      .accept = {.handshakeTimeout = ws.handshakeTimeout,
                 .readLimit = uint64_t(ws.readLimit),
                 .onRefused = metrics::UpgradeRefused},
      .authTimeout = std::max(ws.authTimeout, std::chrono::milliseconds(0)),
      .maxSubscriptions = ws.maxSubscriptions};
  ConfigureShared(all.redis.sharedSubscriptions, ws.sendQueueBytes);
  const int64_t maxPending = ws.maxPending;  // 0 or less: no bound
  auto* pendingLimiter =
      new PendingLimiter(maxPending > 0 ? maxPending : std::numeric_limits<int64_t>::max(), ws.maxPendingPerIp);

  // Never destroyed: its threads run until the process ends.
  auto* workers = new WorkerPool(threads == 0 ? 1 : threads);
  workers->start();
  asio::co_spawn(ioc, acceptLoop(std::move(*acceptor), *workers, *pendingLimiter, *settings),
                 [](std::exception_ptr e) {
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

  // The listener listens: start-up is complete for systemd (Type=notify).
  if (auto st = notify::Ready(); !st) log::Warning(st.error().message);
  ioc.run();
  log::Fatal("websocket server stopped");
}

}  // namespace realtime::websocket
