// The Sentinel-aware client: master lookup and switch, the pool, retries, the dial back-off,
// the self-restoring control subscription and the per-connection subscriptions.
#include "lib/redis/client.hpp"

#include <fmt/format.h>
#include <sched.h>

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <deque>
#include <random>

#include "lib/base/quote.hpp"
#include "lib/redis/conn.hpp"

namespace realtime::redis {

namespace {

using Clock = std::chrono::steady_clock;
constexpr auto kAwait = asio::as_tuple(asio::use_awaitable);
constexpr std::string_view kAllSentinelsDown =
    "redis: all sentinels specified in configuration are unreachable";
constexpr std::string_view kClientClosed = "redis: client is closed";
constexpr std::string_view kPoolTimeout = "redis: connection pool timeout";

Error closedError() { return Error{std::string(kClientClosed)}; }

int usableProcessors() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) != 0) return 1;
  return std::max(1, CPU_COUNT(&set));
}

// A one-shot wake-up for a coroutine on the client's executor: wait until notify() or a deadline.
class Waiter {
 public:
  explicit Waiter(const asio::any_io_executor& ex) : timer_(ex) {}
  // True when notified (also when notified before the wait began).
  asio::awaitable<bool> waitUntil(Clock::time_point deadline) {
    if (!notified_) {
      timer_.expires_at(deadline);
      co_await timer_.async_wait(kAwait);
    }
    co_return notified_;
  }
  asio::awaitable<bool> waitForever() { return waitUntil(Clock::time_point::max()); }
  void notify() {
    notified_ = true;
    timer_.cancel();
  }
  void reset() { notified_ = false; }

 private:
  asio::steady_timer timer_;
  bool notified_ = false;
};

asio::awaitable<void> sleepFor(const asio::any_io_executor& ex, std::chrono::milliseconds d) {
  asio::steady_timer timer(ex, d);
  co_await timer.async_wait(kAwait);
}

std::string fmtDuration(std::chrono::milliseconds d) {
  if (d.count() % 1000 == 0) return fmt::format("{}s", d.count() / 1000);
  return fmt::format("{}ms", d.count());
}

}  // namespace

class QueueState;

class Impl : public std::enable_shared_from_this<Impl> {
 public:
  Impl(asio::any_io_executor ex, Options opt)
      : ex_(std::move(ex)),
        opt_(std::move(opt)),
        sentinels_(opt_.sentinelAddrs),
        poolSize_(opt_.poolSize > 0 ? opt_.poolSize : 10 * usableProcessors()),
        rng_(std::random_device{}()),
        lastDialError_{std::string(kAllSentinelsDown)} {}

  const asio::any_io_executor& executor() const { return ex_; }
  const Options& options() const { return opt_; }
  bool closed() const { return closed_; }

  // One command through the pool, with the retries.
  asio::awaitable<Result<Reply>> exec(std::span<const std::string> args) {
    Command cmd(args);
    Result<Reply> last = closedError();
    for (int attempt = 0; attempt <= opt_.maxRetries; ++attempt) {
      if (attempt > 0) co_await sleepFor(ex_, retryBackoff(attempt));
      if (closed_) co_return closedError();
      auto conn = co_await acquire();
      if (!conn) {
        if (closed_ || conn.error().message == kPoolTimeout) co_return conn.error();
        last = conn.error();
        continue;
      }
      auto reply = co_await (*conn)->roundTrip(cmd.bytes(), opt_.writeTimeout, opt_.readTimeout);
      release(std::move(*conn));
      bool retry = !reply || (reply->type == Reply::Type::Error && IsRetryableReplyError(reply->str));
      if (!retry) co_return reply;
      last = std::move(reply);
    }
    co_return last;
  }

  // A new connection to the current master, database selected; not part of the pool's count.
  // Fails at once with the last error while the dials are backed off.
  asio::awaitable<Result<std::shared_ptr<Conn>>> dialMaster() {
    if (closed_) co_return closedError();
    if (dialErrors_ >= poolSize_) co_return lastDialError_;
    auto conn = co_await dialOnce();
    if (!conn) {
      noteDialFailure(conn.error());
      co_return conn.error();
    }
    dialErrors_ = 0;
    if (opt_.db > 0) {
      std::vector<std::string> args{"SELECT", std::to_string(opt_.db)};
      Command select(args);
      auto reply = co_await (*conn)->roundTrip(select.bytes(), opt_.writeTimeout, opt_.readTimeout);
      if (!reply) co_return reply.error();
      if (reply->type == Reply::Type::Error) {
        (*conn)->close();
        co_return Error{reply->str};
      }
    }
    co_return conn;
  }

  void track(const std::shared_ptr<Conn>& conn) {
    if (tracked_.size() >= 16 && tracked_.size() % 16 == 0) {
      std::erase_if(tracked_, [](const std::weak_ptr<Conn>& w) { return w.expired(); });
    }
    tracked_.push_back(conn);
  }

  void registerQueue(const std::shared_ptr<QueueState>& q) { queues_.push_back(q); }

  void close();

 private:
  std::chrono::milliseconds retryBackoff(int n) {
    auto minB = opt_.minRetryBackoff;
    auto maxB = opt_.maxRetryBackoff;
    if (minB.count() <= 0) return std::chrono::milliseconds(0);
    if (n >= 30) return maxB;
    int64_t span = minB.count() << n;
    std::uniform_int_distribution<int64_t> dist(0, span - 1);
    auto d = minB + std::chrono::milliseconds(dist(rng_));
    return d > maxB ? maxB : d;
  }

  asio::awaitable<Result<std::shared_ptr<Conn>>> acquire() {
    auto deadline = Clock::now() + opt_.poolTimeout;
    for (;;) {
      if (closed_) co_return closedError();
      auto now = Clock::now();
      while (!idle_.empty()) {
        auto conn = std::move(idle_.back());
        idle_.pop_back();
        if (conn->isOpen() && now - conn->lastUsed < opt_.idleTimeout) co_return conn;
        conn->close();
        --total_;
      }
      if (total_ < poolSize_) {
        ++total_;
        auto conn = co_await dialMaster();
        if (!conn) {
          --total_;
          wakePoolWaiter();
        }
        co_return conn;
      }
      Waiter waiter(ex_);
      poolWaiters_.push_back(&waiter);
      bool woken = co_await waiter.waitUntil(deadline);
      std::erase(poolWaiters_, &waiter);
      if (!woken) co_return Error{std::string(kPoolTimeout)};
    }
  }

  void release(std::shared_ptr<Conn> conn) {
    if (closed_ || !conn->isOpen()) {
      conn->close();
      --total_;
    } else {
      conn->lastUsed = Clock::now();
      idle_.push_back(std::move(conn));
    }
    wakePoolWaiter();
  }

  void wakePoolWaiter() {
    if (!poolWaiters_.empty()) {
      poolWaiters_.front()->notify();
      poolWaiters_.pop_front();
    }
  }

  void noteDialFailure(const Error& err) {
    lastDialError_ = err;
    if (++dialErrors_ >= poolSize_ && !backgroundDialing_) {
      backgroundDialing_ = true;
      asio::co_spawn(ex_, backgroundDial(shared_from_this()), asio::detached);
    }
  }

  // Once a second until one dial succeeds; meanwhile every dial fails at once.
  static asio::awaitable<void> backgroundDial(std::shared_ptr<Impl> self) {
    while (!self->closed_) {
      auto conn = co_await self->dialOnce();
      if (conn) {
        (*conn)->close();
        self->dialErrors_ = 0;
        break;
      }
      self->lastDialError_ = conn.error();
      co_await sleepFor(self->ex_, std::chrono::seconds(1));
    }
    self->backgroundDialing_ = false;
  }

  // Master lookup plus TCP connect.
  asio::awaitable<Result<std::shared_ptr<Conn>>> dialOnce() {
    auto addr = co_await masterAddr();
    if (!addr) co_return addr.error();
    if (closed_) co_return closedError();
    switchMaster(*addr);
    auto conn = std::make_shared<Conn>(ex_, *addr);
    conn->toMaster = true;
    track(conn);
    auto st = co_await conn->connect(opt_.masterConnectTimeout, opt_.keepAlive);
    if (!st) co_return st.error();
    if (closed_ || !conn->isOpen()) {
      conn->close();
      co_return closed_ ? closedError() : Error{"dial tcp " + *addr + ": closed at a master switch"};
    }
    co_return conn;
  }

  // One lookup at a time: a sentinel connection carries one command at a time, and callers
  // that come meanwhile take the same answer.
  asio::awaitable<Result<std::string>> masterAddr() {
    if (lookupBusy_) {
      Waiter waiter(ex_);
      lookupWaiters_.push_back(&waiter);
      co_await waiter.waitForever();
      co_return lookupResult_;
    }
    lookupBusy_ = true;
    auto result = co_await lookupMaster();
    lookupBusy_ = false;
    lookupResult_ = result;
    auto waiters = std::move(lookupWaiters_);
    lookupWaiters_.clear();
    for (auto* w : waiters) w->notify();
    co_return result;
  }

  asio::awaitable<Result<std::string>> lookupMaster() {
    if (sentinelConn_) {
      auto addr = co_await askMaster(*sentinelConn_);
      if (addr) co_return addr;
      WriteStderrLine(fmt::format("redis: sentinel: get-master-addr-by-name master={} on {} failed: {}",
                                  text::Quote(opt_.masterName), sentinelAddr_, addr.error().message));
      dropSentinel();
    }
    for (size_t i = 0; i < sentinels_.size(); ++i) {
      if (closed_) co_return closedError();
      std::string sentinelAddr = sentinels_[i];
      auto conn = std::make_shared<Conn>(ex_, sentinelAddr);
      track(conn);
      Result<std::string> addr = Error{};
      auto st = co_await conn->connect(opt_.sentinelConnectTimeout, opt_.keepAlive);
      if (st) {
        addr = co_await askMaster(*conn);
      } else {
        addr = st.error();
      }
      if (!addr) {
        conn->close();
        WriteStderrLine(fmt::format("redis: sentinel: {} does not answer for master={}: {}", sentinelAddr,
                                    text::Quote(opt_.masterName), addr.error().message));
        continue;
      }
      if (closed_) {
        conn->close();
        co_return closedError();
      }
      std::swap(sentinels_[0], sentinels_[i]);
      co_await useSentinel(std::move(conn), sentinelAddr);
      co_return addr;
    }
    co_return Error{std::string(kAllSentinelsDown)};
  }

  asio::awaitable<Result<std::string>> askMaster(Conn& conn) {
    std::vector<std::string> args{"SENTINEL", "get-master-addr-by-name", opt_.masterName};
    Command cmd(args);
    auto reply = co_await conn.roundTrip(cmd.bytes(), opt_.writeTimeout, opt_.readTimeout);
    if (!reply) co_return reply.error();
    if (reply->type == Reply::Type::Error) co_return Error{reply->str};
    if (reply->type == Reply::Type::Nil) co_return Error{"redis: nil"};
    if (reply->type != Reply::Type::Array || reply->elements.size() != 2) {
      co_return Error{"redis: unexpected reply to get-master-addr-by-name"};
    }
    co_return JoinAddr(reply->elements[0].str, reply->elements[1].str);
  }

  asio::awaitable<void> useSentinel(std::shared_ptr<Conn> conn, std::string addr) {
    dropSentinel();
    sentinelConn_ = std::move(conn);
    sentinelAddr_ = addr;
    uint64_t gen = ++sentinelGen_;
    co_await discoverSentinels();
    if (gen == sentinelGen_ && !closed_) {
      asio::co_spawn(ex_, watchSwitches(shared_from_this(), gen, addr), asio::detached);
    }
  }

  void dropSentinel() {
    ++sentinelGen_;
    if (sentinelConn_) sentinelConn_->close();
    if (watchConn_) watchConn_->close();
    sentinelConn_.reset();
    watchConn_.reset();
  }

  asio::awaitable<void> discoverSentinels() {
    std::vector<std::string> args{"SENTINEL", "sentinels", opt_.masterName};
    Command cmd(args);
    auto reply = co_await sentinelConn_->roundTrip(cmd.bytes(), opt_.writeTimeout, opt_.readTimeout);
    if (!reply || reply->type != Reply::Type::Array) co_return;
    for (const auto& entry : reply->elements) {
      std::string ip, port;
      for (size_t k = 0; k + 1 < entry.elements.size(); k += 2) {
        if (entry.elements[k].str == "ip") ip = entry.elements[k + 1].str;
        if (entry.elements[k].str == "port") port = entry.elements[k + 1].str;
      }
      if (ip.empty() || port.empty()) continue;
      std::string addr = JoinAddr(ip, port);
      if (std::find(sentinels_.begin(), sentinels_.end(), addr) != sentinels_.end()) continue;
      sentinels_.push_back(addr);
      WriteStderrLine(fmt::format("redis: sentinel: discovered new sentinel={} for master={}",
                                  text::Quote(addr), text::Quote(opt_.masterName)));
    }
  }

  // "+switch-master" on the Sentinel that answered, for as long as it stays the one in use.
  static asio::awaitable<void> watchSwitches(std::shared_ptr<Impl> self, uint64_t gen, std::string addr) {
    const Options& opt = self->opt_;
    while (!self->closed_ && gen == self->sentinelGen_) {
      auto conn = std::make_shared<Conn>(self->ex_, addr);
      self->watchConn_ = conn;
      self->track(conn);
      auto st = co_await conn->connect(opt.sentinelConnectTimeout, opt.keepAlive);
      if (st) {
        std::vector<std::string> args{"SUBSCRIBE", "+switch-master"};
        Command cmd(args);
        st = co_await conn->write(cmd.bytes(), opt.writeTimeout);
      }
      while (st) {
        auto reply = co_await conn->read(std::chrono::milliseconds(0));
        if (!reply) {
          st = reply.error();
          break;
        }
        auto msg = ToMessage(std::move(*reply));
        if (msg && msg->kind == Message::Kind::Message) self->onSwitchNotice(msg->payload);
      }
      conn->close();
      if (self->closed_ || gen != self->sentinelGen_) break;
      WriteStderrLine(fmt::format("redis: sentinel: +switch-master subscription on {} failed: {}", addr,
                                  st.error().message));
      co_await sleepFor(self->ex_, std::chrono::seconds(1));
    }
  }

  void onSwitchNotice(std::string_view payload) {
    std::vector<std::string_view> words;
    size_t pos = 0;
    while (pos <= payload.size()) {
      size_t sp = payload.find(' ', pos);
      if (sp == std::string_view::npos) sp = payload.size();
      words.push_back(payload.substr(pos, sp - pos));
      pos = sp + 1;
    }
    if (words.empty() || words[0] != opt_.masterName) return;
    if (words.size() < 5) {
      WriteStderrLine(
          fmt::format("redis: sentinel: invalid +switch-master message: {}", text::Quote(payload)));
      return;
    }
    switchMaster(JoinAddr(words[3], words[4]));
  }

  void switchMaster(const std::string& addr) {
    if (addr == masterAddr_) return;
    masterAddr_ = addr;
    WriteStderrLine(
        fmt::format("redis: sentinel: new master {} addr={}", text::Quote(opt_.masterName), addr));
    for (auto& weak : tracked_) {
      auto conn = weak.lock();
      if (conn && conn->toMaster && conn->addr() != addr) conn->close();
    }
    // Idle connections to the old master are gone; their slots are free again.
    size_t before = idle_.size();
    std::erase_if(idle_, [](const std::shared_ptr<Conn>& c) { return !c->isOpen(); });
    total_ -= static_cast<int>(before - idle_.size());
    for (size_t i = before - idle_.size(); i > 0; --i) wakePoolWaiter();
  }

  asio::any_io_executor ex_;
  Options opt_;
  bool closed_ = false;

  std::vector<std::string> sentinels_;
  std::shared_ptr<Conn> sentinelConn_;
  std::shared_ptr<Conn> watchConn_;
  std::string sentinelAddr_;
  uint64_t sentinelGen_ = 0;
  std::string masterAddr_;
  bool lookupBusy_ = false;
  std::vector<Waiter*> lookupWaiters_;
  Result<std::string> lookupResult_ = Error{};

  int poolSize_;
  int total_ = 0;
  std::vector<std::shared_ptr<Conn>> idle_;
  std::deque<Waiter*> poolWaiters_;
  std::mt19937_64 rng_;

  int dialErrors_ = 0;
  Error lastDialError_;
  bool backgroundDialing_ = false;

  std::vector<std::weak_ptr<Conn>> tracked_;
  std::vector<std::weak_ptr<QueueState>> queues_;
};

// The control subscription: one reader task restores the connection, probes it when silent and
// feeds the bounded queue.
class QueueState final : public Queue, public std::enable_shared_from_this<QueueState> {
 public:
  QueueState(std::shared_ptr<Impl> impl, std::vector<std::string> patterns)
      : impl_(std::move(impl)), patterns_(std::move(patterns)) {
    patterns_.insert(patterns_.begin(), "PSUBSCRIBE");
  }

  asio::awaitable<Message> Next() override {
    while (items_.empty()) {
      Waiter waiter(impl_->executor());
      consumers_.push_back(&waiter);
      co_await waiter.waitForever();
      std::erase(consumers_, &waiter);
    }
    Message msg = std::move(items_.front());
    items_.pop_front();
    if (producer_ != nullptr) producer_->notify();
    co_return msg;
  }

  void stop() {
    stopped_ = true;
    if (conn_) conn_->close();
    if (producer_ != nullptr) producer_->notify();
  }

  static asio::awaitable<void> run(std::shared_ptr<QueueState> self) {
    const Options& opt = self->impl_->options();
    std::vector<std::string> pingArgs{"PING"};
    Command ping(pingArgs);
    Command subscribe(self->patterns_);
    bool lastAttemptFailed = false;
    while (!self->stopped()) {
      if (!self->conn_) {
        if (lastAttemptFailed) co_await sleepFor(self->impl_->executor(), opt.resubscribePause);
        if (self->stopped()) break;
        auto conn = co_await self->impl_->dialMaster();
        lastAttemptFailed = true;
        if (!conn) continue;
        auto st = co_await (*conn)->write(subscribe.bytes(), opt.writeTimeout);
        if (!st) continue;
        lastAttemptFailed = false;
        self->conn_ = std::move(*conn);
      }
      auto reply = co_await self->conn_->read(opt.pingAfterSilence, true);
      if (!reply) {
        Status st = reply.error();
        if (self->conn_->isOpen() && self->conn_->timedOut()) {
          st = co_await self->conn_->write(ping.bytes(), opt.writeTimeout);
          if (st) continue;
        }
        self->conn_->close();
        self->conn_.reset();
        if (self->stopped()) break;
        WriteStderrLine(fmt::format("redis: discarding bad subscription connection: {}", st.error().message));
        continue;
      }
      auto msg = ToMessage(std::move(*reply));
      if (msg && msg->kind == Message::Kind::Message) co_await self->push(std::move(*msg));
    }
    if (self->conn_) self->conn_->close();
  }

 private:
  bool stopped() const { return stopped_ || impl_->closed(); }

  asio::awaitable<void> push(Message msg) {
    const Options& opt = impl_->options();
    if (items_.size() >= opt.queueSize) {
      Waiter waiter(impl_->executor());
      producer_ = &waiter;
      auto deadline = Clock::now() + opt.queueFullWait;
      while (items_.size() >= opt.queueSize && !stopped()) {
        if (!co_await waiter.waitUntil(deadline)) break;
        waiter.reset();
      }
      producer_ = nullptr;
      if (items_.size() >= opt.queueSize) {
        if (!stopped()) {
          WriteStderrLine(
              fmt::format("redis: subscription queue is full for {} (message on channel {} is dropped)",
                          fmtDuration(opt.queueFullWait), text::Quote(msg.channel)));
        }
        co_return;
      }
    }
    items_.push_back(std::move(msg));
    if (!consumers_.empty()) consumers_.front()->notify();
  }

  std::shared_ptr<Impl> impl_;
  std::vector<std::string> patterns_;  // the whole PSUBSCRIBE command
  std::deque<Message> items_;
  std::deque<Waiter*> consumers_;
  Waiter* producer_ = nullptr;
  std::shared_ptr<Conn> conn_;
  bool stopped_ = false;
};

void Impl::close() {
  if (closed_) return;
  closed_ = true;
  for (auto& weak : queues_) {
    if (auto q = weak.lock()) q->stop();
  }
  queues_.clear();
  dropSentinel();
  for (auto& weak : tracked_) {
    if (auto conn = weak.lock()) conn->close();
  }
  tracked_.clear();
  total_ -= static_cast<int>(idle_.size());
  idle_.clear();
  while (!poolWaiters_.empty()) wakePoolWaiter();
}

namespace {

class SubscriptionImpl final : public Subscription {
 public:
  SubscriptionImpl(std::shared_ptr<Impl> impl, std::vector<std::string> patterns)
      : impl_(std::move(impl)), command_(std::move(patterns)) {
    command_.insert(command_.begin(), "PSUBSCRIBE");
  }

  asio::awaitable<Status> subscribe() {
    auto conn = co_await impl_->dialMaster();
    if (!conn) co_return conn.error();
    // The connection's id first, so that Redis can later be asked whether it still serves it.
    static const std::array<std::string, 2> kClientId{"CLIENT", "ID"};
    Command id(kClientId);
    Command cmd(command_);
    std::string bytes(id.bytes());
    bytes.append(cmd.bytes());
    auto st = co_await (*conn)->write(bytes, impl_->options().writeTimeout);
    if (!st) co_return st;
    conn_ = std::move(*conn);
    co_return Status::Ok();
  }

  asio::awaitable<Result<Message>> Receive() override {
    if (closed_) co_return Error{"redis: subscription is closed"};
    if (impl_->closed()) co_return closedError();
    if (pendingError_) {
      Error err = std::move(*pendingError_);
      pendingError_.reset();
      co_return err;
    }
    if (!conn_) {
      if (retried_) co_return Error{"redis: subscription is not connected"};
      retried_ = true;
      auto st = co_await subscribe();
      if (!st) co_return st.error();
    }
    for (;;) {
      auto reply = co_await conn_->read(std::chrono::milliseconds(0));
      if (!reply) {
        if (closed_) co_return Error{"redis: subscription is closed"};
        if (impl_->closed()) co_return closedError();
        co_return reply.error();
      }
      if (takeClientId(*reply)) continue;
      auto msg = ToMessage(std::move(*reply));
      if (msg) co_return std::move(*msg);
    }
  }

  std::optional<Message> TryReceive() override {
    if (closed_ || impl_->closed() || !conn_ || pendingError_) return std::nullopt;
    for (;;) {
      auto reply = conn_->readBuffered();
      if (!reply) {
        pendingError_ = reply.error();
        return std::nullopt;
      }
      if (!reply->has_value()) return std::nullopt;
      if (takeClientId(**reply)) continue;
      if (auto msg = ToMessage(std::move(**reply))) return msg;
    }
  }

  asio::awaitable<bool> PeerClosed() override {
    if (closed_ || !conn_) co_return false;
    if (conn_->peerHungUp()) co_return true;
    // A dropped subscriber's FIN waits behind the data its full receive window holds back.
    if (!clientId_) co_return false;
    std::array<std::string, 4> args{"CLIENT", "LIST", "ID", std::to_string(*clientId_)};
    auto reply = co_await impl_->exec(args);
    co_return reply && reply->isString() && reply->str.empty();
  }

  void Close() override {
    closed_ = true;
    if (conn_) conn_->close();
  }

 private:
  // The reply to CLIENT ID that precedes the subscription's own replies.
  bool takeClientId(const Reply& reply) {
    if (clientId_ || reply.type != Reply::Type::Integer) return false;
    clientId_ = reply.integer;
    return true;
  }

  std::shared_ptr<Impl> impl_;
  std::vector<std::string> command_;
  std::shared_ptr<Conn> conn_;
  std::optional<Error> pendingError_;  // a protocol error met by TryReceive
  std::optional<int64_t> clientId_;
  bool retried_ = false;
  bool closed_ = false;
};

class FailoverClient final : public Client {
 public:
  FailoverClient(asio::any_io_executor ex, Options opt)
      : impl_(std::make_shared<Impl>(std::move(ex), std::move(opt))) {}
  ~FailoverClient() override { impl_->close(); }

  asio::awaitable<Result<Reply>> Command(std::vector<std::string> args) override {
    co_return co_await impl_->exec(args);
  }

  asio::awaitable<Result<std::optional<std::string>>> Get(std::string key) override {
    std::array<std::string, 2> args{"GET", std::move(key)};
    auto reply = co_await impl_->exec(args);
    if (!reply) co_return reply.error();
    switch (reply->type) {
      case Reply::Type::Nil:
        co_return std::optional<std::string>();
      case Reply::Type::String:
      case Reply::Type::Status:
        co_return std::optional<std::string>(std::move(reply->str));
      case Reply::Type::Error:
        co_return Error{reply->str};
      default:
        co_return Error{"redis: unexpected reply type for GET"};
    }
  }

  asio::awaitable<Status> SetEx(std::string key, int64_t seconds, std::string value) override {
    std::array<std::string, 4> args{"SETEX", std::move(key), std::to_string(seconds), std::move(value)};
    co_return statusOf(co_await impl_->exec(args));
  }

  asio::awaitable<Status> Del(std::string key) override {
    std::array<std::string, 2> args{"DEL", std::move(key)};
    co_return statusOf(co_await impl_->exec(args));
  }

  asio::awaitable<Result<std::vector<std::string>>> Keys(std::string pattern) override {
    std::array<std::string, 2> args{"KEYS", std::move(pattern)};
    auto reply = co_await impl_->exec(args);
    if (!reply) co_return reply.error();
    if (reply->type == Reply::Type::Error) co_return Error{reply->str};
    if (reply->type != Reply::Type::Array) co_return Error{"redis: unexpected reply type for KEYS"};
    std::vector<std::string> keys;
    keys.reserve(reply->elements.size());
    for (auto& e : reply->elements) keys.push_back(std::move(e.str));
    co_return keys;
  }

  asio::awaitable<Result<std::vector<Reply>>> MGet(std::vector<std::string> keys) override {
    keys.insert(keys.begin(), "MGET");
    auto reply = co_await impl_->exec(keys);
    if (!reply) co_return reply.error();
    if (reply->type == Reply::Type::Error) co_return Error{reply->str};
    if (reply->type != Reply::Type::Array) co_return Error{"redis: unexpected reply type for MGET"};
    co_return std::move(reply->elements);
  }

  asio::awaitable<std::shared_ptr<Subscription>> PSubscribe(std::vector<std::string> patterns) override {
    auto sub = std::make_shared<SubscriptionImpl>(impl_, std::move(patterns));
    auto st = co_await sub->subscribe();  // kept for the first Receive, which tries again
    (void)st;
    co_return sub;
  }

  std::shared_ptr<Queue> PSubscribeQueue(std::vector<std::string> patterns) override {
    auto q = std::make_shared<QueueState>(impl_, std::move(patterns));
    if (impl_->closed()) {
      q->stop();
      return q;
    }
    impl_->registerQueue(q);
    asio::co_spawn(impl_->executor(), QueueState::run(q), asio::detached);
    return q;
  }

  Status Close() override {
    if (impl_->closed()) return Error{std::string(kClientClosed)};
    impl_->close();
    return Status::Ok();
  }

  asio::any_io_executor get_executor() const override { return impl_->executor(); }

 private:
  static Status statusOf(Result<Reply> reply) {
    if (!reply) return reply.error();
    if (reply->type == Reply::Type::Error) return Error{reply->str};
    return Status::Ok();
  }

  std::shared_ptr<Impl> impl_;
};

}  // namespace

std::shared_ptr<Client> NewFailoverClient(asio::any_io_executor executor, Options options) {
  return std::make_shared<FailoverClient>(std::move(executor), std::move(options));
}

}  // namespace realtime::redis
