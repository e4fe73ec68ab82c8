#pragma once
// Package-internal pieces of the WebSocket service: one connection's state and the one owner of
// its close, the bound on pending connections, the registry of per-connection Redis clients, the
// snapshot and the live forwarding.
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/steady_timer.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <exception>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lib/redis/client.hpp"
#include "lib/wsproto/connection.hpp"

namespace realtime::websocket {

namespace asio = boost::asio;

inline constexpr uint16_t kCloseNormal = 1000;
inline constexpr uint16_t kClosePolicyViolation = 1008;
inline constexpr uint16_t kCloseInternalError = 1011;

// How long the client has to answer the close we send when its live view died, before the
// network connection is cut.
inline constexpr std::chrono::seconds kCloseAnswerWait{2};

// Why the server ends a connection (the labels of the close metric).
enum class CloseCause {
  ClientClose,      // the client sent a close frame
  ReadError,        // reading failed otherwise (EOF, protocol error, network)
  ReadLimit,        // a message over the read limit
  Refused,          // a refused credentials message
  AuthTimeout,      // no credentials message in time
  SubscriptionCap,  // a credentials message past ws.max_subscriptions
  Evicted,          // still pending when the pending bound needed its place for a newer one
  LiveViewLost,     // a live view's subscription ended (Redis dropped it, failover, unsubscribe)
  QueueOverflow,    // a live view had more than ws.send_queue_bytes waiting to be written
  WriteFailed,      // writing a live view's messages failed
  Internal,         // an unexpected failure of the connection's task
};
std::string_view causeName(CloseCause cause);

// The one owner of a connection's close. Every path that ends a connection (the read loop, a
// refusal, the auth deadline, a live view that lost Redis or its client, the clean-up) asks
// here; the first request fixes the code and the cause, later ones change nothing. All of it on
// the connection's executor.
class CloseOwner : public std::enable_shared_from_this<CloseOwner> {
 public:
  explicit CloseOwner(std::shared_ptr<wsproto::Connection> conn);

  // Returns true for the request that decided. The close frame goes out in the background (at
  // most a second: a client that does not read cannot hold it up). With a `grace` the network
  // connection is cut once it has passed, which ends the read loop and so runs the clean-up;
  // without one, the caller is the read loop, and the clean-up follows anyway.
  bool Request(uint16_t code, CloseCause cause,
               std::optional<std::chrono::steady_clock::duration> grace = std::nullopt);
  bool Requested() const { return decided_; }
  uint16_t code() const { return code_; }
  CloseCause cause() const { return cause_; }

  // The clean-up's last step: waits until the close frame is written or given up, then closes
  // the network connection.
  asio::awaitable<void> Finish();

 private:
  asio::awaitable<void> sendClose();

  std::shared_ptr<wsproto::Connection> conn_;
  bool decided_ = false;
  uint16_t code_ = 0;
  CloseCause cause_ = CloseCause::Internal;
  bool frameInFlight_ = false;
  asio::steady_timer frameDone_;  // cancelled when the close frame's write ends
  asio::steady_timer grace_;
};

// The bound on connections that are in the handshake or have had no credentials message
// accepted yet, process-wide (all I/O threads), in all and per source address. At the bound a new
// connection is still let in and the oldest pending one (of the same address, for the bound per
// address) is closed instead: a real client is pending for milliseconds, so whoever fills the
// bound cannot keep it out. Every pending connection has an entry in a queue, oldest first,
// under one mutex.
class PendingLimiter {
 public:
  enum class Eviction { None, Total, PerAddress };

  // maxPerAddress <= 0: no bound per address.
  PendingLimiter(int64_t max, int64_t maxPerAddress) : max_(max), maxPerAddress_(maxPerAddress) {}

 private:
  struct Entry;

 public:
  // A new connection's place; the slot gives it back.
  class Slot {
   public:
    Slot() = default;
    Slot(Slot&& other) noexcept = default;
    Slot& operator=(Slot&& other) noexcept;
    ~Slot() { Release(); }
    explicit operator bool() const { return entry_ != nullptr; }
    void Release();  // idempotent

    // On the connection's executor: how to close the connection should it be evicted, told for
    // which bound (replaces the one set before). It runs there, once, unless the slot was given
    // back first.
    void OnEvict(std::function<void(Eviction)> close);
    // On the connection's executor: whether an eviction has reached the connection.
    bool Evicted() const;

   private:
    friend class PendingLimiter;
    explicit Slot(std::shared_ptr<Entry> entry) : entry_(std::move(entry)) {}
    std::shared_ptr<Entry> entry_;
  };

  // A place for a new connection from `peer` whose tasks run on `executor`. When that passes a
  // bound, the oldest pending connection is evicted (its slot no longer counts, and its close
  // is posted to its own executor); `evicted` says for which bound.
  Slot Acquire(const asio::ip::address& peer, asio::any_io_executor executor, Eviction* evicted);
  int64_t Pending() const { return pending_.load(std::memory_order_relaxed); }
  int64_t max() const { return max_; }
  int64_t maxPerAddress() const { return maxPerAddress_; }

 private:
  using Queue = std::list<std::shared_ptr<Entry>>;
  struct Entry {
    Entry(PendingLimiter* l, asio::ip::address p, asio::any_io_executor ex)
        : limiter(l), peer(p), executor(std::move(ex)) {}
    PendingLimiter* const limiter;
    const asio::ip::address peer;
    const asio::any_io_executor executor;
    // Under the limiter's mutex.
    enum class State { Queued, Evicted, Released } state = State::Queued;
    Eviction why = Eviction::None;
    Queue::iterator inAll, inAddress;  // while queued
    // On the executor only.
    std::function<void(Eviction)> close;
    bool evicted = false;
  };

  void release(Entry& entry);
  void unqueueLocked(Entry& entry);
  static void evict(std::weak_ptr<Entry> entry);

  const int64_t max_;
  const int64_t maxPerAddress_;
  std::atomic<int64_t> pending_{0};  // written under mu_
  std::mutex mu_;
  Queue all_;
  std::map<asio::ip::address, Queue> perAddress_;  // only with a bound per address
};

class SharedView;

// One accepted connection. Everything here is touched only on the connection's executor.
struct Session {
  Session(std::shared_ptr<wsproto::Connection> c, PendingLimiter::Slot slot)
      : conn(std::move(c)),
        address(conn->RemoteAddress()),
        pending(std::move(slot)),
        close(std::make_shared<CloseOwner>(conn)) {}

  std::shared_ptr<wsproto::Connection> conn;
  std::string address;
  PendingLimiter::Slot pending;  // held until the first accepted credentials message
  int64_t subscriptions = 0;     // accepted credentials messages
  std::shared_ptr<CloseOwner> close;
  std::vector<std::shared_ptr<SharedView>> sharedViews;  // its views of shared subscriptions
};

// Shared pattern subscriptions (redis.shared_subscriptions): one subscription per distinct
// pattern for the whole process, made by the pattern's first view and closed by its last one's
// leave, each message checked and framed once for all of the pattern's views. Each view has a
// queue bounded by ws.send_queue_bytes; past it the view ends with 1011. A lost subscription
// ends every view of its pattern with 1011.
void ConfigureShared(bool enabled, int64_t queueBytes);  // once, before any connection
bool SharedEnabled();
// Joins the pattern's subscription (the first view makes it) and waits until it is confirmed or
// has failed; from the join on, the view queues every event of the pattern.
asio::awaitable<std::shared_ptr<SharedView>> JoinShared(std::shared_ptr<Session> session, std::string pattern);
// After the snapshot: the view writes what queued and then every event as it comes; a view whose
// subscription failed meanwhile ends as a lost live view.
void StartShared(const std::shared_ptr<SharedView>& view);
// The clean-up's part: the view stops receiving; the pattern's last view closes its subscription.
void LeaveShared(const std::shared_ptr<SharedView>& view);

// Per-connection Redis clients, keyed by the connection object; safe for concurrent use.
class RedisPool {
 public:
  std::shared_ptr<redis::Client> find(const std::shared_ptr<wsproto::Connection>& conn);
  void store(const std::shared_ptr<wsproto::Connection>& conn, std::shared_ptr<redis::Client> client);
  // Takes the entry out and hands its client over; nullptr when there was none.
  std::shared_ptr<redis::Client> remove(const std::shared_ptr<wsproto::Connection>& conn);
  size_t size();

 private:
  std::mutex mu_;
  std::map<std::shared_ptr<wsproto::Connection>, std::shared_ptr<redis::Client>, std::owner_less<>> clients_;
};

extern RedisPool redisPool;

std::shared_ptr<redis::Client> getRedisClientByConnection(const std::shared_ptr<wsproto::Connection>& conn);

// "Subscribing", the live subscription (confirmed), the snapshot, then the forwarding task that
// starts with whatever the subscription received meanwhile.
asio::awaitable<void> sendCurrentStateAndUpdate(std::shared_ptr<Session> session, std::string registerChannel);

asio::awaitable<void> sendCurrentState(redis::Client& client, std::string mask, wsproto::Connection& conn);

// Forwards the subscription's items to the client until the subscription or the connection
// ends; `first` is the item already received (the subscription's confirmation, normally). The
// subscription lives on `client`'s connections, and the hang-up watch asks Redis through it.
asio::awaitable<void> forwardStateUpdates(std::shared_ptr<redis::Client> client, std::string mask,
                                          std::shared_ptr<Session> session,
                                          std::shared_ptr<redis::Subscription> subscription,
                                          Result<redis::Message> first);

// Writes out the failure of a background task of a connection, if it failed.
void logTaskFailure(std::string_view task, std::exception_ptr e);

// The text of a client message as the debug line may show it: the value of every top-level member
// that the credentials decoding takes as the token is masked, and so is every string anywhere that
// holds a token's shape; a text that is not a JSON object is described only by its size.
std::string maskCredentials(std::string_view message);

}  // namespace realtime::websocket
