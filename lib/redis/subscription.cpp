#include "lib/redis/subscription.hpp"
#include "lib/base/exception_text.hpp"

#include <fmt/format.h>

#include <array>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <exception>
#include <utility>

#include "lib/base/quote.hpp"
#include "lib/base/sleep.hpp"
#include "lib/base/time_format.hpp"
#include "lib/redis/conn.hpp"
#include "lib/redis/pool.hpp"
#include "lib/redis/resolver.hpp"
#include "lib/redis/stats.hpp"

namespace realtime::redis {

namespace {

using Clock = std::chrono::steady_clock;

#ifdef REALTIME_REDIS_FAULT_INJECTION
std::atomic<int> readerFaults{0};
std::atomic<int> consumerFaults{0};

// Raises the fault injected at `where`, once per injection.
void faultPoint(QueueFault where) {
  auto& counter = where == QueueFault::Reader ? readerFaults : consumerFaults;
  int n = counter.load(std::memory_order_relaxed);
  while (n > 0) {
    if (counter.compare_exchange_weak(n, n - 1)) {
      throw std::runtime_error(where == QueueFault::Reader ? "injected fault in the subscription reader"
                                                           : "injected fault in the queue's consumer");
    }
  }
}
#else
enum class QueueFault { Reader, Consumer };
constexpr void faultPoint(QueueFault) {}
#endif

constexpr auto kReaderRestartPause = std::chrono::seconds(1);

}  // namespace

#ifdef REALTIME_REDIS_FAULT_INJECTION
void InjectQueueFaultForTesting(QueueFault where) {
  (where == QueueFault::Reader ? readerFaults : consumerFaults).fetch_add(1);
}
#endif

Machinery::Machinery(std::shared_ptr<Resolver> r, std::unique_ptr<Pool> p)
    : resolver(std::move(r)), pool(std::move(p)) {}

Machinery::~Machinery() {
  pool->close();
  for (auto& [addr, replicaPool] : replicaPools) replicaPool->close();
  resolver->close();
}

Pool& Machinery::poolFor(const Conn& conn) {
  if (!conn.toReplica) return *pool;
  auto& replicaPool = replicaPools[conn.addr()];
  // Only the questions of hang-up watches go there: a connection or two is plenty.
  if (!replicaPool) replicaPool = std::make_unique<Pool>(resolver, 2, conn.addr());
  return *replicaPool;
}

// --- SubscriptionImpl

SubscriptionImpl::SubscriptionImpl(std::shared_ptr<ClientState> client, std::vector<std::string> patterns)
    : client_(std::move(client)), command_(std::move(patterns)) {
  command_.insert(command_.begin(), "PSUBSCRIBE");
}

SubscriptionImpl::~SubscriptionImpl() {
  if (conn_) conn_->close();
}

Error SubscriptionImpl::closedError() const {
  if (closed_) return Error{"redis: subscription is closed", ErrorKind::Closed};
  return ClosedError();
}

asio::awaitable<Status> SubscriptionImpl::subscribe() {
  auto machinery = client_->machinery;
  if (!machinery || closed_) co_return closedError();
  auto conn = co_await machinery->resolver->dialSubscriber();
  if (!conn) co_return conn.error();
  if (closed_ || client_->closed()) {
    (*conn)->close();
    co_return closedError();
  }
  // The connection's id first, so that Redis can later be asked whether it still serves it.
  static const std::array<std::string, 2> kClientId{"CLIENT", "ID"};
  Command id(kClientId);
  Command cmd(command_);
  std::string bytes(id.bytes());
  bytes.append(cmd.bytes());
  auto st = co_await (*conn)->write(bytes, client_->options().writeTimeout);
  if (!st) co_return st;
  conn_ = std::move(*conn);
  co_return Status::Ok();
}

asio::awaitable<Result<Message>> SubscriptionImpl::Receive() {
  if (closed_ || client_->closed()) co_return closedError();
  if (refused_) co_return *refused_;
  if (pendingError_) {
    Error err = std::move(*pendingError_);
    pendingError_.reset();
    co_return err;
  }
  if (!conn_) {
    if (retried_) co_return Error{"redis: subscription is not connected", ErrorKind::ConnectionLost};
    retried_ = true;
    auto st = co_await subscribe();
    if (!st) co_return st.error();
  }
  // The confirmation is the reply to our command: a master that stops answering must not hold
  // the caller for ever.
  if (!confirmed_ && !confirmDeadline_) confirmDeadline_ = Clock::now() + client_->options().readTimeout;
  auto conn = conn_;
  for (;;) {
    std::chrono::milliseconds limit(0);
    if (!confirmed_) {
      limit = std::chrono::ceil<std::chrono::milliseconds>(*confirmDeadline_ - Clock::now());
      if (limit.count() <= 0) limit = std::chrono::milliseconds(1);
    }
    auto reply = co_await conn->read(limit);
    if (!reply) {
      if (closed_ || client_->closed()) co_return closedError();
      GlobalStats().subscriptionsLost.fetch_add(1, std::memory_order_relaxed);
      co_return reply.error();
    }
    if (reply->type == Reply::Type::Error) co_return refuse(std::move(reply->str));
    if (takeClientId(*reply)) continue;
    auto msg = ToMessage(std::move(*reply));
    if (msg) {
      confirmed_ = true;
      msg->received = conn->lastFed;
      co_return std::move(*msg);
    }
  }
}

std::optional<Message> SubscriptionImpl::TryReceive() {
  if (closed_ || client_->closed() || !conn_ || pendingError_ || refused_) return std::nullopt;
  for (;;) {
    auto reply = conn_->readBuffered();
    if (!reply) {
      pendingError_ = reply.error();
      return std::nullopt;
    }
    if (!reply->has_value()) return std::nullopt;
    if ((*reply)->type == Reply::Type::Error) {
      refuse(std::move((*reply)->str));
      return std::nullopt;
    }
    if (takeClientId(**reply)) continue;
    if (auto msg = ToMessage(std::move(**reply))) {
      confirmed_ = true;
      msg->received = conn_->lastFed;
      return msg;
    }
  }
}

asio::awaitable<Result<bool>> SubscriptionImpl::PeerClosed() {
  if (closed_ || !conn_) co_return false;
  if (conn_->peerHungUp()) co_return true;
  // A dropped subscriber's FIN waits behind the data its full receive window holds back. Asked
  // of the node that holds the subscription.
  auto machinery = client_->machinery;
  if (!clientId_ || !machinery) co_return false;
  std::array<std::string, 4> args{"CLIENT", "LIST", "ID", std::to_string(*clientId_)};
  auto reply = co_await machinery->poolFor(*conn_).exec(args);
  // Refused, the question cannot be asked again with any other answer.
  if (reply && reply->type == Reply::Type::Error) co_return Error{reply->str, ErrorKind::ServerReply};
  co_return reply && reply->isString() && reply->str.empty();
}

void SubscriptionImpl::Close() {
  closed_ = true;
  if (conn_) conn_->close();
}

// A server error reply on the connection (to CLIENT ID or PSUBSCRIBE: NOPERM, NOAUTH, ...) fails
// the subscription for good with Redis's own text; what else the connection brought is dropped.
Error SubscriptionImpl::refuse(std::string text) {
  conn_->close();
  refused_ = Error{std::move(text), ErrorKind::ServerReply};
  return *refused_;
}

// The reply to CLIENT ID that precedes the subscription's own replies.
bool SubscriptionImpl::takeClientId(const Reply& reply) {
  if (clientId_ || reply.type != Reply::Type::Integer) return false;
  clientId_ = reply.integer;
  return true;
}

// --- QueueState

QueueState::QueueState(std::shared_ptr<ClientState> client, std::vector<std::string> patterns)
    : client_(std::move(client)), command_(std::move(patterns)), patternCount_(command_.size()) {
  command_.insert(command_.begin(), "PSUBSCRIBE");
}

asio::awaitable<Message> QueueState::Next() {
  faultPoint(QueueFault::Consumer);
  while (items_.empty()) {
    Waiter waiter(client_->executor);
    consumers_.push(waiter);
    co_await waiter.waitForever();
  }
  Message msg = std::move(items_.front());
  items_.pop_front();
  producer_.notifyOne();
  co_return msg;
}

void QueueState::start() { asio::co_spawn(client_->executor, run(shared_from_this()), asio::detached); }

void QueueState::stop() {
  stopped_ = true;
  up_.store(false, std::memory_order_release);
  if (conn_) conn_->close();
  if (superseded_) superseded_->close();
  producer_.notifyAll();
}

void QueueState::SetTap(std::shared_ptr<QueueTap> tap) {
  asio::post(client_->executor, [self = shared_from_this(), tap = std::move(tap)]() mutable {
    self->tap_ = std::move(tap);
    if (self->tap_ && self->Up()) self->tap_->Up(self->lastSeq_);
  });
}

void QueueState::dropConn(const std::string& why) {
  failMarks();
  const bool wasUp = up_.exchange(false, std::memory_order_acq_rel);
  if (wasUp && tap_) tap_->Down(why);
  // A connection that had confirmed a pattern heard events: from now on they are missed. One that
  // never got so far adds nothing to the break under way.
  if (conn_ && confirmations_ > 0 && !stopped()) {
    ++breaks_.count;
    breaks_.cut = Clock::now();
    breaks_.moved = false;
    cutAddr_ = conn_->addr();
    cutMoves_ = connMoves_;
  }
  if (conn_) conn_->close();
  conn_.reset();
  confirmations_ = 0;
}

// The reader never ends while the queue is wanted: a fault is written out and the reader
// starts again on a new connection after a pause.
asio::awaitable<void> QueueState::run(std::shared_ptr<QueueState> self) {
  while (!self->stopped()) {
    std::exception_ptr fault;
    try {
      co_await self->readLoop();
    } catch (...) {
      fault = std::current_exception();
    }
    if (!fault) break;
    self->dropConn("redis: subscription reader failed: " + text::ExceptionText(fault));
    if (self->stopped()) break;
    WriteStderrLine(fmt::format("redis: subscription reader failed: {} (starting again in {})",
                                text::ExceptionText(fault), text::DurationText(kReaderRestartPause)));
    co_await timing::SleepFor(kReaderRestartPause);
  }
  self->dropConn("redis: subscription is closed");
}

asio::awaitable<void> QueueState::readLoop() {
  const Options& opt = client_->options();
  std::vector<std::string> pingArgs{"PING"};
  Command ping(pingArgs);
  Command subscribe(command_);
  bool lastAttemptFailed = false;
  while (!stopped()) {
    if (!conn_) {
      if (lastAttemptFailed) co_await timing::SleepFor(opt.resubscribePause);
      auto machinery = client_->machinery;
      if (stopped() || !machinery) break;
      auto conn = co_await machinery->resolver->dialMaster();
      lastAttemptFailed = true;
      if (!conn) continue;
      if (stopped()) {
        (*conn)->close();
        break;
      }
      (*conn)->drainAtSwitch = true;
      auto st = co_await (*conn)->write(subscribe.bytes(), opt.writeTimeout);
      if (!st) continue;
      lastAttemptFailed = false;
      conn_ = std::move(*conn);
      connMoves_ = machinery->resolver->masterMoves();
      confirmations_ = 0;
      if (everUp_) GlobalStats().controlResubscribes.fetch_add(1, std::memory_order_relaxed);
      everUp_ = true;
    }
    if (conn_->superseded()) {
      // The master moved: the new master's subscription is made first, so that there is always
      // one, and this connection is read to its end once the new one is confirmed. After a
      // second move meanwhile, the oldest is read first.
      if (superseded_) co_await drainSuperseded();
      superseded_ = std::exchange(conn_, nullptr);
      // What the tap feeds takes a fresh start on the new master, as a lost subscription's would.
      if (up_.exchange(false, std::memory_order_acq_rel) && tap_) {
        tap_->Down("redis: the master moved away from " + superseded_->addr());
      }
      confirmations_ = 0;
      continue;
    }
    auto conn = conn_;
    auto reply = co_await conn->read(opt.pingAfterSilence, true);
    if (!reply) {
      Status st = reply.error();
      if (conn->isOpen() && conn->superseded()) continue;
      if (conn->isOpen() && conn->timedOut()) {
        readerWriting_ = true;
        st = co_await conn->write(ping.bytes(), opt.writeTimeout);
        readerWriting_ = false;
        if (st) continue;
      }
      dropConn(st.error().message);
      if (stopped()) break;
      WriteStderrLine(fmt::format("redis: discarding bad subscription connection: {}", st.error().message));
      continue;
    }
    faultPoint(QueueFault::Reader);
    if (reply->type == Reply::Type::Error) {
      // Refused (NOPERM, NOAUTH, ...): tried again like a failed attempt, and said once until the
      // answer changes.
      dropConn(reply->str);
      lastAttemptFailed = true;
      if (reply->str != lastRefusal_) {
        WriteStderrLine(fmt::format("redis: subscription refused: {}", reply->str));
        lastRefusal_ = std::move(reply->str);
      }
      continue;
    }
    auto msg = ToMessage(std::move(*reply));
    if (!msg) continue;
    if (msg->kind == Message::Kind::Notice && msg->notice == "psubscribe") {
      if (++confirmations_ >= patternCount_) {
        if (superseded_) co_await drainSuperseded();
        up_.store(true, std::memory_order_release);
        lastRefusal_.clear();
        if (breaks_.count > 0 && breaks_.restored < breaks_.cut) restored(*conn);
        if (tap_) tap_->Up(lastSeq_);
      }
      continue;
    }
    if (msg->kind == Message::Kind::Message) {
      msg->received = conn->lastFed;
      co_await push(std::move(*msg));
    } else if (msg->kind == Message::Kind::Pong && !markToken_.empty()) {
      markAnswered(msg->payload);
    }
  }
}

void QueueState::restored(const Conn& conn) {
  breaks_.restored = Clock::now();
  breaks_.moved = conn.addr() != cutAddr_ || connMoves_ != cutMoves_;
  const auto gap = static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(breaks_.restored - breaks_.cut).count());
  Stats& stats = GlobalStats();
  stats.controlGaps.fetch_add(1, std::memory_order_relaxed);
  stats.controlGapNanos.fetch_add(gap, std::memory_order_relaxed);
  stats.controlLastGapNanos.store(gap, std::memory_order_relaxed);
}

namespace {
constexpr std::string_view kMarkPrefix = "realtime-mark:";
// How often a caller of Mark() is asked whether it still waits.
constexpr auto kMarkCheckEvery = std::chrono::milliseconds(100);
}  // namespace

asio::awaitable<std::optional<uint64_t>> QueueState::Mark(std::function<bool()> keepWaiting) {
  if (!Up() || !conn_) co_return std::nullopt;
  auto wait = std::make_shared<MarkWait>(client_->executor);
  if (markToken_.empty()) {
    marksInFlight_.push_back(wait);
    if (!sendMark()) co_return std::nullopt;
  } else {
    // The PING in flight may have gone out before the caller's own point in the stream.
    marksNext_.push_back(wait);
  }
  while (!co_await wait->waiter.waitUntil(Clock::now() + kMarkCheckEvery)) {
    if (!keepWaiting()) break;
  }
  co_return wait->seq;
}

// False when it could not be sent; then every waiter has been told.
bool QueueState::sendMark() {
  markToken_ = std::string(kMarkPrefix) + std::to_string(++marksSent_);
  std::vector<std::string> args{"PING", markToken_};
  Command ping(args);
  // The reader's own PING waits only on a master that does not read: no point in marking then.
  const auto sent = conn_ && !readerWriting_ ? conn_->tryWrite(ping.bytes()) : Conn::TryWrite::WouldBlock;
  if (sent == Conn::TryWrite::Written) return true;
  // A failed write closed the connection: the reader sees that and starts again.
  failMarks();
  return false;
}

void QueueState::markAnswered(const std::string& token) {
  if (token != markToken_) return;  // the reader's own probe, or an old mark
  markToken_.clear();
  for (auto& wait : marksInFlight_) {
    wait->seq = lastSeq_;
    wait->waiter.handle().lock()->notify();
  }
  marksInFlight_.clear();
  if (!marksNext_.empty()) {
    marksInFlight_.swap(marksNext_);
    sendMark();
  }
}

void QueueState::failMarks() {
  markToken_.clear();
  for (auto* list : {&marksInFlight_, &marksNext_}) {
    for (auto& wait : *list) wait->waiter.handle().lock()->notify();
    list->clear();
  }
}

// After a master switch: Redis counted this subscriber for every message it queued on the old
// connection, so closing it would lose whatever was still unread (a reader behind its publishers
// has thousands in its socket). PUNSUBSCRIBE ends the deliveries there; its last confirmation
// comes after every message queued before it. Those messages are queued before any of the new
// connection, without waiting for room (the new connection is not read meanwhile); the excess is
// bounded by what Redis lets a subscriber have waiting (client-output-buffer-limit pubsub).
asio::awaitable<void> QueueState::drainSuperseded() {
  const Options& opt = client_->options();
  auto conn = std::move(superseded_);
  superseded_.reset();
  const std::string oldMark = markToken_;  // sent there before the switch, if not empty
  std::vector<std::string> args{"PUNSUBSCRIBE"};
  Command unsubscribe(args);
  Status st = co_await conn->write(unsubscribe.bytes(), opt.writeTimeout);
  size_t drained = 0;
  while (st && !stopped()) {
    auto reply = co_await conn->read(opt.readTimeout);
    if (!reply) {
      st = reply.error();
      break;
    }
    if (reply->type == Reply::Type::Error) {
      st = Error{reply->str, ErrorKind::ServerReply};
      break;
    }
    auto msg = ToMessage(std::move(*reply));
    if (!msg) continue;
    if (msg->kind == Message::Kind::Notice && msg->notice == "punsubscribe" && msg->count == 0) break;
    if (msg->kind == Message::Kind::Message) {
      msg->received = conn->lastFed;
      co_await push(std::move(*msg), false);
      ++drained;
    } else if (msg->kind == Message::Kind::Pong && !markToken_.empty()) {
      markAnswered(msg->payload);  // a mark sent there before the switch
    }
  }
  conn->close();
  // A mark that went there and found no answer.
  if (!oldMark.empty() && markToken_ == oldMark) failMarks();
  if (stopped()) co_return;
  if (st) {
    WriteStderrLine(
        fmt::format("redis: control subscription read to its end on the old master {} ({} message(s))",
                    conn->addr(), drained));
  } else {
    WriteStderrLine(
        fmt::format("redis: control subscription on the old master {} ended after {} message(s): {}",
                    conn->addr(), drained, st.error().message));
  }
}

asio::awaitable<void> QueueState::push(Message msg, bool waitForRoom) {
  const Options& opt = client_->options();
  if (waitForRoom && items_.size() >= opt.queueSize) {
    Waiter waiter(client_->executor);
    const auto deadline = Clock::now() + opt.queueFullWait;
    while (items_.size() >= opt.queueSize && !stopped()) {
      producer_.push(waiter);
      if (!co_await waiter.waitUntil(deadline)) break;
      waiter.reset();
    }
    producer_.remove(waiter);
    if (items_.size() >= opt.queueSize) {
      if (!stopped()) {
        GlobalStats().queueDrops.fetch_add(1, std::memory_order_relaxed);
        WriteStderrLine(
            fmt::format("redis: subscription queue is full for {} (message on channel {} is dropped)",
                        text::DurationText(opt.queueFullWait), text::Quote(msg.channel)));
      }
      co_return;
    }
  }
  msg.seq = ++lastSeq_;
  items_.push_back(std::move(msg));
  consumers_.notifyOne();
  if (tap_) tap_->Queued(items_.back());
}

}  // namespace realtime::redis
