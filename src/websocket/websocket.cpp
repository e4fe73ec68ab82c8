// The WebSocket endpoint: the listener, each connection's conversation and its clean-up.
#include "lib/base/exception_text.hpp"
#include "src/websocket/websocket.hpp"

#include <netdb.h>
#include <sys/socket.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <charconv>
#include <exception>
#include <limits>
#include <memory>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include "lib/base/heap.hpp"
#include "lib/base/notify.hpp"
#include "lib/net/listener.hpp"
#include "src/config/config.hpp"
#include "src/log/log.hpp"
#include "src/metrics/metrics.hpp"
#include "src/services/criteria.hpp"
#include "src/utils/auth.hpp"
#include "src/websocket/internal.hpp"

namespace realtime::websocket {

namespace {

using asio::ip::tcp;
using boost::system::error_code;
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);


// Read once at start, before any connection exists; read-only afterwards.
struct Limits {
  std::chrono::milliseconds authTimeout{30000};  // zero: no deadline
  std::optional<int64_t> maxSubscriptions;
};
Limits limits;
PendingLimiter* pendingLimiter = nullptr;

// Connections accepted and ended so far: the churn that the heap trim below follows.
std::atomic<uint64_t> connectionChurn{0};

std::string durationText(std::chrono::milliseconds d) {
  if (d.count() % 1000 == 0) return fmt::format("{}s", d.count() / 1000);
  return fmt::format("{}ms", d.count());
}

CloseCause readErrorCause(std::string_view text) {
  if (text.starts_with("websocket: close ")) return CloseCause::ClientClose;
  if (text.starts_with("websocket: read limit")) return CloseCause::ReadLimit;
  return CloseCause::ReadError;
}

// A refused credentials message: "Challenge", then the connection ends with 1008.
asio::awaitable<void> refuse(Session& session, CloseCause cause) {
  (void)co_await session.conn->WriteText("Challenge");  // a failed send is ignored
  session.close->Request(kClosePolicyViolation, cause);
}

// Until the first text message the client has `limits.authTimeout`; a deadline that passes
// ends the wait for the message, whatever part of it has arrived.
asio::awaitable<std::optional<Result<wsproto::Message>>> readBefore(wsproto::Connection& conn,
                                                                     asio::steady_timer& deadline) {
  using namespace asio::experimental::awaitable_operators;
  auto raced = co_await (conn.ReadMessage() || deadline.async_wait(asio::use_awaitable));
  if (raced.index() == 1) co_return std::nullopt;
  co_return std::move(std::get<0>(raced));
}

// One text message after the challenge: refused (false: the connection ends), or looked up and
// served with a live view. A coroutine of its own, so that an idle connection's read loop keeps
// none of its state.
asio::awaitable<bool> onCredentials(std::shared_ptr<Session> session, std::string data) {
  using namespace asio::experimental::awaitable_operators;
  auto& conn = *session->conn;
  auto& close = *session->close;
  if (log::Enabled(log::Level::Debug)) log::Debug("<< Received message: " + maskCredentials(data));

  utils::AuthData authData = utils::GetPayload(data);
  data.clear();
  auto token = utils::GetToken(authData.Auth);
  if (!token) {
    log::Errorf("Error reading token: {}", token.error().message);
    metrics::CredentialsRefused("token");
    co_await refuse(*session, CloseCause::Refused);
    co_return false;
  }
  auto claims = utils::Decode(*token);
  if (!claims) {
    log::Errorf("Error decoding token: {}", claims.error().message);
    metrics::CredentialsRefused("claims");
    co_await refuse(*session, CloseCause::Refused);
    co_return false;
  }
  if (claims->Roles.empty()) {
    log::Error("Error decoding token: token has no role");
    metrics::CredentialsRefused("no_role");
    co_await refuse(*session, CloseCause::Refused);
    co_return false;
  }
  // Checked before the lookup: a message past the cap would only cost the API a request.
  if (limits.maxSubscriptions && session->subscriptions >= *limits.maxSubscriptions) {
    log::Errorf("Refused credentials from {}: the connection has {} subscriptions, the cap of ws.max_subscriptions",
                session->address, session->subscriptions);
    co_await refuse(*session, CloseCause::SubscriptionCap);
    co_return false;
  }
  // A client that leaves while the API is asked cancels the lookup; nobody reads meanwhile.
  auto lookup = co_await (
      services::GetActiveCallsFilter(authData.Auth, claims->Roles.front(), std::move(authData.Register)) ||
      conn.WaitPeerGone());
  if (lookup.index() == 1) {
    log::Infof("Connection from {} gone during the criteria lookup", session->address);
    close.Request(kCloseNormal, CloseCause::ClientClose);
    co_return false;
  }
  auto& registerChannel = std::get<0>(lookup);
  if (!registerChannel) {
    metrics::CredentialsRefused("lookup");
    co_await refuse(*session, CloseCause::Refused);
    co_return false;
  }
  if (close.Requested()) co_return false;  // evicted from the pending bound during the lookup
  ++session->subscriptions;
  session->pending.Release();
  co_await sendCurrentStateAndUpdate(session, std::move(*registerChannel));
  co_return !close.Requested();  // false e.g. when writing the snapshot failed
}

asio::awaitable<void> onMessage(std::shared_ptr<Session> session) {
  auto& conn = *session->conn;
  auto& close = *session->close;
  asio::steady_timer deadline(conn.get_executor());
  bool awaitingCredentials = limits.authTimeout.count() > 0;
  if (awaitingCredentials) deadline.expires_after(limits.authTimeout);
  for (;;) {
    Result<wsproto::Message> message;
    if (awaitingCredentials) {
      auto read = co_await readBefore(conn, deadline);
      if (!read) {
        log::Infof("Connection from {} closed: no credentials within {}", session->address,
                   durationText(limits.authTimeout));
        close.Request(kClosePolicyViolation, CloseCause::AuthTimeout);
        co_return;
      }
      message = std::move(*read);
    } else {
      message = co_await conn.ReadMessage();
    }
    if (!message) {
      log::Errorf("Error reading message: {}", message.error().message);
      const CloseCause cause = readErrorCause(message.error().message);
      // A protocol error (1002) or a message too large (1009) was answered by the reader itself:
      // that frame is the one the client gets, and the one counted. An echo of the client's own
      // close counts as the normal close it is.
      const uint16_t sent = conn.CloseCodeSent();
      close.Request(sent != 0 && cause != CloseCause::ClientClose ? sent : kCloseNormal, cause);
      co_return;
    }
    if (message->type == wsproto::MessageType::Binary) continue;
    awaitingCredentials = false;  // the message arrived in time; refused, it ends the connection
    if (!co_await onCredentials(session, std::move(message->data))) co_return;
  }
}

asio::awaitable<void> onClose(std::shared_ptr<Session> session) {
  session->pending.Release();
  log::Infof("Connection closed from {}", session->address);
  auto& close = *session->close;
  // Every way out of the read loop has decided already; this only guards against one that did not.
  close.Request(kCloseInternalError, CloseCause::Internal);

  // The forwarding tasks' receives fail from here on; the close is decided, so none of them
  // asks for one of its own.
  for (auto& view : session->sharedViews) LeaveShared(view);
  session->sharedViews.clear();
  auto client = redisPool.remove(session->conn);
  if (!client) {
    log::Error("Could not find Redis client for the WebSocket connection.");
  } else if (auto status = client->Close(); !status) {
    log::Errorf("Error closing Redis client: {}", status.error().message);
  }

  co_await close.Finish();
  metrics::ClientDisconnected();
  connectionChurn.fetch_add(1, std::memory_order_relaxed);
}

// The opening handshake; null when it failed (and was logged) or the slot was evicted. A
// coroutine of its own, so that the connection's task keeps none of its state.
asio::awaitable<std::shared_ptr<wsproto::Connection>> handshake(tcp::socket socket, PendingLimiter::Slot& pending) {
  if (pending.Evicted()) co_return nullptr;  // before it even started; the socket closes here
  // Evicted during the handshake: the socket is shut down, which ends the read of the request
  // head at once. Not closed: Accept owns the descriptor and closes it itself before it returns.
  pending.OnEvict([fd = socket.native_handle()](PendingLimiter::Eviction) { ::shutdown(fd, SHUT_RDWR); });
  std::shared_ptr<wsproto::Connection> conn;
  std::exception_ptr refused;
  try {
    const wsproto::AcceptOptions options{.handshakeTimeout = config::GetWsHandshakeTimeout(),
                                         .readLimit = uint64_t(config::GetWsReadLimit()),
                                         .onRefused = metrics::UpgradeRefused};
    auto accepted = co_await wsproto::Accept(std::move(socket), options);
    if (!accepted) {
      if (pending.Evicted()) co_return nullptr;  // counted in the eviction warning; its own error would mislead
      if (wsproto::IsHandshakeTimeout(accepted.error())) {
        metrics::HandshakeTimedOut();
        log::Info(accepted.error().message);
      } else {
        log::Plain(accepted.error().message);
      }
      co_return nullptr;
    }
    conn = std::move(*accepted);
  } catch (...) {
    // Whatever a request holds, it must not take the process down.
    refused = std::current_exception();
  }
  if (refused) {
    log::Plain(text::ExceptionText(refused));
    co_return nullptr;
  }
  pending.OnEvict(nullptr);  // the descriptor is the connection's now
  co_return conn;
}

asio::awaitable<void> handler(tcp::socket socket, PendingLimiter::Slot pending) {
  auto conn = co_await handshake(std::move(socket), pending);
  if (!conn) co_return;
  auto session = std::make_shared<Session>(std::move(conn), std::move(pending));
  session->pending.OnEvict([weak = std::weak_ptr<Session>(session)](PendingLimiter::Eviction why) {
    auto session = weak.lock();
    if (!session) return;
    log::Infof("Connection from {} closed: still pending when a newer connection needed its place ({})",
               session->address,
               why == PendingLimiter::Eviction::PerAddress ? "ws.max_pending_per_ip" : "ws.max_pending");
    session->close->Request(kClosePolicyViolation, CloseCause::Evicted, kCloseAnswerWait);
  });
  metrics::ClientConnected();

  std::exception_ptr failure;
  try {
    log::Infof("Connection received from {}", session->address);
    (void)co_await session->conn->WriteText("Challenge");
    co_await onMessage(session);
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) {
    log::Errorf("Connection from {} failed: {}", session->address, text::ExceptionText(failure));
    session->close->Request(kCloseInternalError, CloseCause::Internal);
  }
  co_await onClose(session);
}

// Evictions for the pending bound are written at most once a second, with how many there were.
class EvictionReport {
 public:
  explicit EvictionReport(asio::any_io_executor ex) : timer_(std::move(ex)) {}

  void add(PendingLimiter::Eviction why) {
    ++(why == PendingLimiter::Eviction::PerAddress ? perAddress_ : total_);
    if (armed_) return;
    const auto now = std::chrono::steady_clock::now();
    if (now - last_ >= kPeriod) return flush(now);
    armed_ = true;
    timer_.expires_at(last_ + kPeriod);
    timer_.async_wait([this](const error_code&) {
      armed_ = false;
      flush(std::chrono::steady_clock::now());
    });
  }

 private:
  static constexpr std::chrono::seconds kPeriod{1};

  void flush(std::chrono::steady_clock::time_point now) {
    last_ = now;
    if (total_ + perAddress_ == 0) return;
    const uint64_t n = total_ + perAddress_;
    log::Warningf(
        "Closed {} pending connection{} to make room for new ones: {} at the bound of {} pending "
        "(ws.max_pending), {} at the bound of {} pending per address (ws.max_pending_per_ip)",
        n, n == 1 ? "" : "s", total_, pendingLimiter->max(), perAddress_, pendingLimiter->maxPerAddress());
    total_ = perAddress_ = 0;
  }

  asio::steady_timer timer_;
  std::chrono::steady_clock::time_point last_{};
  uint64_t total_ = 0;
  uint64_t perAddress_ = 0;
  bool armed_ = false;
};

template <class Socket>
asio::ip::address peerAddress(const Socket& socket) {
  error_code ec;
  auto addr = socket.remote_endpoint(ec).address();
  if (addr.is_v6() && addr.to_v6().is_v4_mapped()) addr = asio::ip::make_address_v4(asio::ip::v4_mapped, addr.to_v6());
  return addr;
}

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

asio::awaitable<void> acceptLoop(tcp::acceptor acceptor, WorkerPool& workers) {
  auto executor = acceptor.get_executor();
  auto backoff = std::chrono::milliseconds(5);
  EvictionReport evictions(executor);
  for (;;) {
    asio::io_context& worker = workers.next();
    auto [ec, socket] = co_await acceptor.async_accept(worker, kTuple);
    if (ec) {
      if (!net::IsTemporaryAcceptError(ec)) log::Fatal(fmt::format("accept tcp: {}", ec.message()));
      asio::steady_timer pause(executor, backoff);
      co_await pause.async_wait(kTuple);
      backoff = std::min(backoff * 2, std::chrono::milliseconds(1000));
      continue;
    }
    backoff = std::chrono::milliseconds(5);
    connectionChurn.fetch_add(1, std::memory_order_relaxed);
    // At the bound the oldest pending connection makes room: one that floods the bound only
    // pushes out its own connections, while a real client is past it within milliseconds.
    PendingLimiter::Eviction evicted = PendingLimiter::Eviction::None;
    auto slot = pendingLimiter->Acquire(peerAddress(socket), worker.get_executor(), &evicted);
    if (evicted != PendingLimiter::Eviction::None) {
      metrics::PendingRefused();
      evictions.add(evicted);
    }
    // Frames go out as they are written; batching is done above, not by Nagle's delay.
    error_code ignored;
    socket.set_option(tcp::no_delay(true), ignored);
    asio::co_spawn(worker, handler(std::move(socket), std::move(slot)), [](std::exception_ptr e) {
      if (e) log::Errorf("Connection task failed: {}", text::ExceptionText(e));
    });
  }
}

// A connect storm leaves most of what its handshakes, lookups and snapshots allocated free but
// resident in the workers' malloc arenas. Once connections have come or gone and then a whole
// period passed without any, that memory goes back to the system, for a few periods (what the
// storm's last clients free comes a little later); steady traffic without churn never pays for
// a trim.
asio::awaitable<void> trimAfterChurn(WorkerPool& workers) {
  constexpr auto kPeriod = std::chrono::seconds(1);
  constexpr int kTrims = 3;
  asio::steady_timer timer(co_await asio::this_coro::executor);
  uint64_t seen = connectionChurn.load(std::memory_order_relaxed);
  int trimsLeft = 0;
  for (;;) {
    timer.expires_after(kPeriod);
    co_await timer.async_wait(kTuple);
    const uint64_t now = connectionChurn.load(std::memory_order_relaxed);
    if (now != seen) {
      seen = now;
      trimsLeft = kTrims;
    } else if (trimsLeft > 0) {
      --trimsLeft;
      // Each worker's own cache of freed blocks first, then the free pages of the whole heap.
      workers.each([](asio::io_context& ctx) { asio::post(ctx, [] { heap::ReleaseThreadCache(); }); });
      heap::ReleaseFreeMemory();
    }
  }
}

}  // namespace

std::string_view causeName(CloseCause cause) {
  switch (cause) {
    case CloseCause::ClientClose: return "client_close";
    case CloseCause::ReadError: return "read_error";
    case CloseCause::ReadLimit: return "read_limit";
    case CloseCause::Refused: return "refused";
    case CloseCause::AuthTimeout: return "auth_timeout";
    case CloseCause::SubscriptionCap: return "subscription_cap";
    case CloseCause::LiveViewLost: return "live_view_lost";
    case CloseCause::QueueOverflow: return "queue_overflow";
    case CloseCause::WriteFailed: return "write_failed";
    case CloseCause::Evicted: return "evicted";
    case CloseCause::Internal: return "internal";
  }
  return "internal";
}

CloseOwner::CloseOwner(std::shared_ptr<wsproto::Connection> conn)
    : conn_(std::move(conn)), frameDone_(conn_->get_executor()), grace_(conn_->get_executor()) {}

bool CloseOwner::Request(uint16_t code, CloseCause cause, std::optional<std::chrono::steady_clock::duration> grace) {
  if (decided_) return false;
  decided_ = true;
  code_ = code;
  cause_ = cause;
  metrics::CloseSent(code, causeName(cause));
  frameInFlight_ = true;
  frameDone_.expires_at(std::chrono::steady_clock::time_point::max());
  asio::co_spawn(conn_->get_executor(), sendClose(), asio::detached);
  if (grace) {
    grace_.expires_after(*grace);
    grace_.async_wait([self = shared_from_this()](const error_code& ec) {
      if (!ec) self->conn_->Close();
    });
  }
  return true;
}

asio::awaitable<void> CloseOwner::sendClose() {
  auto self = shared_from_this();
  // A no-op when the client's close was already answered or the connection failed.
  co_await conn_->WriteClose(code_);
  frameInFlight_ = false;
  frameDone_.cancel();
}

asio::awaitable<void> CloseOwner::Finish() {
  auto self = shared_from_this();
  if (frameInFlight_) (void)co_await frameDone_.async_wait(kTuple);
  conn_->Close();
  grace_.cancel();
}

PendingLimiter::Slot& PendingLimiter::Slot::operator=(Slot&& other) noexcept {
  if (this != &other) {
    Release();
    entry_ = std::move(other.entry_);
  }
  return *this;
}

void PendingLimiter::Slot::Release() {
  if (auto entry = std::move(entry_)) entry->limiter->release(*entry);
}

void PendingLimiter::Slot::OnEvict(std::function<void(Eviction)> close) {
  if (entry_) entry_->close = std::move(close);
}

bool PendingLimiter::Slot::Evicted() const { return entry_ && entry_->evicted; }

PendingLimiter::Slot PendingLimiter::Acquire(const asio::ip::address& peer, asio::any_io_executor executor,
                                             Eviction* evicted) {
  *evicted = Eviction::None;
  auto entry = std::make_shared<Entry>(this, peer, std::move(executor));
  std::shared_ptr<Entry> victim;
  {
    std::lock_guard lock(mu_);
    if (maxPerAddress_ > 0) {
      auto it = perAddress_.find(peer);
      if (it != perAddress_.end() && int64_t(it->second.size()) >= maxPerAddress_) {
        victim = it->second.front();
        *evicted = Eviction::PerAddress;
      }
    }
    if (!victim && pending_.load(std::memory_order_relaxed) >= max_ && !all_.empty()) {
      victim = all_.front();
      *evicted = Eviction::Total;
    }
    if (victim) {
      unqueueLocked(*victim);
      victim->state = Entry::State::Evicted;
      victim->why = *evicted;
    }
    entry->inAll = all_.insert(all_.end(), entry);
    if (maxPerAddress_ > 0) {
      Queue& mine = perAddress_[peer];
      entry->inAddress = mine.insert(mine.end(), entry);
    }
    pending_.fetch_add(1, std::memory_order_relaxed);
  }
  if (victim) {
    asio::post(victim->executor, [weak = std::weak_ptr<Entry>(victim)] { evict(weak); });
  } else {
    metrics::PendingChanged(+1);
  }
  return Slot(std::move(entry));
}

void PendingLimiter::evict(std::weak_ptr<Entry> weak) {
  // Runs on the victim's executor; a connection that has ended meanwhile left nothing to close.
  auto entry = weak.lock();
  if (!entry) return;
  Eviction why;
  {
    std::lock_guard lock(entry->limiter->mu_);
    // Given back meanwhile: it got its credentials accepted, and it stays.
    if (entry->state != Entry::State::Evicted) return;
    why = entry->why;
  }
  entry->evicted = true;
  if (entry->close) entry->close(why);
}

void PendingLimiter::unqueueLocked(Entry& entry) {
  all_.erase(entry.inAll);
  if (maxPerAddress_ > 0) {
    auto it = perAddress_.find(entry.peer);
    it->second.erase(entry.inAddress);
    if (it->second.empty()) perAddress_.erase(it);
  }
  pending_.fetch_sub(1, std::memory_order_relaxed);
}

void PendingLimiter::release(Entry& entry) {
  std::lock_guard lock(mu_);
  const bool queued = entry.state == Entry::State::Queued;
  if (queued) unqueueLocked(entry);  // an evicted one was counted out when it was evicted
  entry.state = Entry::State::Released;
  if (queued) metrics::PendingChanged(-1);
}

void OnWorkerStart(asio::io_context& ioc, unsigned threads) {
  std::string address = config::GetWsListenAddress();
  log::Infof("Initializing websocket server on {}...", address);
  // An empty address is port 80 on all interfaces.
  auto acceptor = net::Listen(ioc, address.empty() ? ":80" : address);
  if (!acceptor) log::Fatal(acceptor.error().message);
  limits.authTimeout = std::max(config::GetWsAuthTimeout(), std::chrono::milliseconds(0));
  limits.maxSubscriptions = config::GetWsMaxSubscriptions();
  ConfigureShared(config::GetRedisSharedSubscriptions(), config::GetWsSendQueueBytes());
  const int64_t maxPending = config::GetWsMaxPending();  // 0 or less: no bound
  // Never destroyed, like the workers below.
  pendingLimiter = new PendingLimiter(maxPending > 0 ? maxPending : std::numeric_limits<int64_t>::max(),
                                      config::GetWsMaxPendingPerIp());

  // Never destroyed: its threads run until the process ends.
  auto* workers = new WorkerPool(threads == 0 ? 1 : threads);
  workers->start();
  asio::co_spawn(ioc, acceptLoop(std::move(*acceptor), *workers), [](std::exception_ptr e) {
    if (e) log::Fatal(text::ExceptionText(e));
  });

  asio::co_spawn(ioc, trimAfterChurn(*workers), asio::detached);

  // The listener listens: start-up is complete for systemd (Type=notify).
  if (auto st = notify::Ready(); !st) log::Warning(st.error().message);
  ioc.run();
  log::Fatal("websocket server stopped");
}

}  // namespace realtime::websocket
