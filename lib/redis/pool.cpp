#include "lib/redis/pool.hpp"

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "lib/base/sleep.hpp"
#include "lib/redis/conn.hpp"
#include "lib/redis/resolver.hpp"

namespace realtime::redis {

namespace {
using Clock = std::chrono::steady_clock;
constexpr std::string_view kPoolTimeout = "redis: connection pool timeout";
}  // namespace

Pool::Pool(std::shared_ptr<Resolver> resolver, int size, std::string node)
    : resolver_(std::move(resolver)),
      node_(std::move(node)),
      size_(std::max(1, size)),
      rng_(std::random_device{}()) {}

Pool::~Pool() { close(); }

void Pool::close() {
  if (closed_) return;
  closed_ = true;
  for (auto& conn : idle_) conn->close();
  total_ -= static_cast<int>(idle_.size());
  idle_.clear();
  waiters_.notifyAll();
}

std::chrono::milliseconds Pool::retryBackoff(int n) {
  const Options& opt = resolver_->options();
  auto minB = opt.minRetryBackoff;
  auto maxB = opt.maxRetryBackoff;
  if (minB.count() <= 0) return std::chrono::milliseconds(0);
  if (n >= 30) return maxB;
  int64_t span = minB.count() << n;
  std::uniform_int_distribution<int64_t> dist(0, span - 1);
  auto d = minB + std::chrono::milliseconds(dist(rng_));
  return d > maxB ? maxB : d;
}

asio::awaitable<Result<Reply>> Pool::exec(std::span<const std::string> args, ItemSink* sink) {
  const Command cmd(args);
  co_return co_await exec(cmd, sink);
}

asio::awaitable<Result<Reply>> Pool::exec(const Command& cmd, ItemSink* sink) {
  const Options& opt = resolver_->options();
  Result<Reply> last = ClosedError();
  for (int attempt = 0; attempt <= opt.maxRetries; ++attempt) {
    if (attempt > 0) {
      co_await timing::SleepFor(retryBackoff(attempt));
    }
    if (closed_) co_return ClosedError();
    auto conn = co_await acquire();
    if (!conn) {
      // A failed dial is tried again; a closed client, an exhausted pool or a refusal is not.
      if (conn.error().kind != ErrorKind::ConnectionLost) co_return conn.error();
      last = conn.error();
      continue;
    }
    // Should this frame go while the command is out, the connection's slot is given back and
    // the connection, whose reply is still due, is not used again.
    struct Lease {
      Pool* pool;
      std::shared_ptr<Conn> conn;
      ~Lease() {
        if (!conn) return;
        conn->collectItems(nullptr);
        conn->close();
        pool->release(std::move(conn));
      }
    } lease{this, std::move(*conn)};
    if (sink) {
      if (attempt > 0) sink->Restart();
      lease.conn->collectItems(sink);
    }
    auto reply = co_await lease.conn->roundTrip(cmd.bytes(), opt.writeTimeout, opt.readTimeout);
    lease.conn->collectItems(nullptr);
    release(std::move(lease.conn));
    const bool retry =
        reply ? reply->type == Reply::Type::Error && IsRetryableReplyError(reply->str)
              : reply.error().kind == ErrorKind::ConnectionLost || reply.error().kind == ErrorKind::Timeout;
    if (!retry) co_return reply;
    last = std::move(reply);
  }
  co_return last;
}

asio::awaitable<Result<std::shared_ptr<Conn>>> Pool::acquire() {
  const auto deadline = Clock::now() + resolver_->options().poolTimeout;
  for (;;) {
    if (closed_) co_return ClosedError();
    const auto now = Clock::now();
    const auto idleTimeout = resolver_->options().idleTimeout;
    while (!idle_.empty()) {
      auto conn = std::move(idle_.back());
      idle_.pop_back();
      if (conn->isOpen() && now - conn->lastUsed < idleTimeout) co_return conn;
      conn->close();
      --total_;
    }
    if (total_ < size_) {
      // The slot is taken while the dial runs, and given back however the dial ends (a
      // cancelled caller's frame may unwind from inside it).
      struct Slot {
        Pool* pool;
        bool kept = false;
        ~Slot() {
          if (kept) return;
          --pool->total_;
          pool->waiters_.notifyOne();
        }
      } slot{this};
      ++total_;
      // g++ 12 mishandles a co_await inside a conditional expression: two statements.
      Result<std::shared_ptr<Conn>> conn = ClosedError();
      if (node_.empty()) {
        conn = co_await resolver_->dialMaster();
      } else {
        conn = co_await resolver_->dialReplica(node_);
      }
      if (!conn) {
        Error err = conn.error();
        // A refused AUTH or SELECT (WRONGPASS, NOPERM, ...) is not tried again: it would only be
        // refused again, later.
        if (err.kind != ErrorKind::Closed && err.kind != ErrorKind::ServerReply)
          err.kind = ErrorKind::ConnectionLost;
        co_return err;
      }
      slot.kept = true;
      co_return conn;
    }
    Waiter waiter(resolver_->executor());
    waiters_.push(waiter);
    const bool woken = co_await waiter.waitUntil(deadline);
    if (!woken) {
      waiters_.remove(waiter);
      co_return Error{std::string(kPoolTimeout), ErrorKind::Timeout};
    }
  }
}

void Pool::release(std::shared_ptr<Conn> conn) {
  if (closed_ || !conn->isOpen()) {
    conn->close();
    --total_;
  } else {
    conn->lastUsed = Clock::now();
    idle_.push_back(std::move(conn));
  }
  waiters_.notifyOne();
}

}  // namespace realtime::redis
