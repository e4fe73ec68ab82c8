#pragma once
// Subscriptions: the per-view pattern subscription read by a blocking Receive, and the
// self-restoring control subscription with its bounded queue.
#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "lib/redis/client.hpp"
#include "lib/redis/waiter.hpp"

namespace realtime::redis {

class Conn;
class Pool;
class Resolver;

// The machinery a client stands on: its own, or shared by the clients of one executor. Closed
// when the last client (or the last command still out) lets go of it.
struct Machinery {
  Machinery(std::shared_ptr<Resolver> r, std::unique_ptr<Pool> p);
  ~Machinery();
  // Commands for the node that `conn` is connected to: the pool, or a small one of that replica.
  Pool& poolFor(const Conn& conn);
  std::shared_ptr<Resolver> resolver;
  std::unique_ptr<Pool> pool;
  std::map<std::string, std::unique_ptr<Pool>, std::less<>> replicaPools;
};

// One client's own state, which its subscriptions share: the machinery until the client is
// closed.
struct ClientState {
  asio::any_io_executor executor;
  std::shared_ptr<const Options> settings;  // shared by the clients of shared machinery
  std::shared_ptr<Machinery> machinery;     // null once closed
  const Options& options() const { return *settings; }
  bool closed() const { return machinery == nullptr; }
};

class SubscriptionImpl final : public Subscription {
 public:
  SubscriptionImpl(std::shared_ptr<ClientState> client, std::vector<std::string> patterns);
  ~SubscriptionImpl() override;

  // Dials and sends the PSUBSCRIBE; the outcome is kept for Receive.
  asio::awaitable<Status> subscribe();

  asio::awaitable<Result<Message>> Receive() override;
  std::optional<Message> TryReceive() override;
  asio::awaitable<Result<bool>> PeerClosed() override;
  void Close() override;

 private:
  bool takeClientId(const Reply& reply);
  Error refuse(std::string text);
  Error closedError() const;

  std::shared_ptr<ClientState> client_;
  std::vector<std::string> command_;
  std::shared_ptr<Conn> conn_;
  std::optional<Error> pendingError_;  // a protocol error met by TryReceive
  std::optional<Error> refused_;       // Redis's error reply, for every later Receive
  std::optional<int64_t> clientId_;
  std::optional<std::chrono::steady_clock::time_point> confirmDeadline_;
  bool confirmed_ = false;
  bool retried_ = false;
  bool closed_ = false;
};

#ifdef REALTIME_REDIS_FAULT_INJECTION
// Only in the tests' build of this unit (tests/integration/redis): the next item the control
// subscription's reader takes off its connection raises (Reader), or the next Next() raises
// (Consumer), as a fault there would. The library that the service links has none of it.
enum class QueueFault { Reader, Consumer };
void InjectQueueFaultForTesting(QueueFault where);
#endif

class QueueState final : public Queue, public std::enable_shared_from_this<QueueState> {
 public:
  QueueState(std::shared_ptr<ClientState> client, std::vector<std::string> patterns);

  asio::awaitable<Message> Next() override;
  bool Up() const override { return up_.load(std::memory_order_acquire); }
  Breaks BreakHistory() const override { return breaks_; }
  asio::awaitable<std::optional<uint64_t>> Mark(std::function<bool()> keepWaiting) override;
  void SetTap(std::shared_ptr<QueueTap> tap) override;

  // Starts the reader; it restarts itself after a fault until stop().
  void start();
  void stop();

 private:
  static asio::awaitable<void> run(std::shared_ptr<QueueState> self);
  asio::awaitable<void> readLoop();
  // `waitForRoom` false: queued at once, past the bound if need be.
  asio::awaitable<void> push(Message msg, bool waitForRoom = true);
  // Reads superseded_ to its end (below) and lets it go.
  asio::awaitable<void> drainSuperseded();
  bool stopped() const { return stopped_ || client_->closed(); }
  void dropConn(const std::string& why);
  void restored(const Conn& conn);
  // The callers of Mark(): those the PING in flight answers, and those that came after it was sent.
  struct MarkWait {
    explicit MarkWait(const asio::any_io_executor& ex) : waiter(ex) {}
    Waiter waiter;
    std::optional<uint64_t> seq;
  };
  bool sendMark();
  void markAnswered(const std::string& token);
  void failMarks();

  std::shared_ptr<ClientState> client_;
  std::vector<std::string> command_;  // the whole PSUBSCRIBE command
  size_t patternCount_;
  std::deque<Message> items_;
  WaitList consumers_;
  WaitList producer_;
  std::shared_ptr<Conn> conn_;
  // The old master's connection after a switch, still subscribed until the new one is confirmed.
  std::shared_ptr<Conn> superseded_;
  size_t confirmations_ = 0;
  std::string lastRefusal_;  // the last error reply to the PSUBSCRIBE, until it is confirmed
  uint64_t lastSeq_ = 0;     // of the last message queued
  std::shared_ptr<QueueTap> tap_;
  std::vector<std::shared_ptr<MarkWait>> marksInFlight_;
  std::vector<std::shared_ptr<MarkWait>> marksNext_;
  std::string markToken_;  // the argument of the marking PING in flight; empty: none
  uint64_t marksSent_ = 0;
  bool readerWriting_ = false;  // the reader's own PING is being written
  bool everUp_ = false;
  Breaks breaks_;
  uint64_t connMoves_ = 0;  // the master's moves when conn_ was dialled
  uint64_t cutMoves_ = 0;   // ... and when the connection of the last break was
  std::string cutAddr_;
  bool stopped_ = false;
  std::atomic<bool> up_{false};
};

}  // namespace realtime::redis
