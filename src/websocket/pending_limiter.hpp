#pragma once
// The bound on connections that are in the handshake or have had no credentials message
// accepted yet, and the report of the connections it closed.
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/steady_timer.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>

namespace realtime::websocket {

namespace asio = boost::asio;

// Process-wide (all I/O threads), in all and per source address. At the bound a new connection
// is still let in and the oldest pending one (of the same address, for the bound per address) is
// closed instead: a real client is pending for milliseconds, so whoever fills the bound cannot
// keep it out. Every pending connection has an entry in a queue, oldest first, under one mutex.
// A pending connection that is closing (evicted, or ending by itself) still holds a descriptor
// while it waits for the client's close or drains, so it counts until its socket is closed. Past
// the bound in all, the oldest closing one other than the connection just evicted is cut (its
// socket closed at once), so the bound holds within one connection.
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
    // On the connection's executor: how to close its socket at once, should the bound need it
    // while the connection is closing (replaces the one set before).
    void OnCut(std::function<void()> cut);
    // The connection is closing by itself: it is no longer evicted for a newer one, and still
    // counts until Release.
    void Closing();

   private:
    friend class PendingLimiter;
    explicit Slot(std::shared_ptr<Entry> entry) : entry_(std::move(entry)) {}
    std::shared_ptr<Entry> entry_;
  };

  // A place for a new connection from `peer` whose tasks run on `executor`. When that passes a
  // bound, the oldest pending connection is evicted (its slot no longer counts, and its close
  // is posted to its own executor); `evicted` says for which bound.
  Slot Acquire(const asio::ip::address& peer, asio::any_io_executor executor, Eviction* evicted);
  // Pending connections, closing ones included.
  int64_t Pending() const { return pending_.load(std::memory_order_relaxed); }
  // Pending connections that are not closing: at most the bound.
  int64_t Open() const { return open_.load(std::memory_order_relaxed); }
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
    enum class State { Queued, Closing, Released } state = State::Queued;
    Eviction why = Eviction::None;     // set when it was evicted
    bool inClosing = false;            // in closing_ (not yet cut)
    Queue::iterator inAll, inAddress;  // while queued
    Queue::iterator inClosingQueue;    // while inClosing
    // On the executor only.
    std::function<void(Eviction)> close;
    std::function<void()> cut;
    bool evicted = false;
  };

  void release(Entry& entry);
  void closing(Entry& entry);
  void unqueueLocked(Entry& entry);
  void toClosingLocked(const std::shared_ptr<Entry>& entry);
  static void evict(std::weak_ptr<Entry> entry);
  static void cut(std::weak_ptr<Entry> entry);

  const int64_t max_;
  const int64_t maxPerAddress_;
  std::atomic<int64_t> pending_{0};  // written under mu_
  std::atomic<int64_t> open_{0};     // written under mu_
  std::mutex mu_;
  Queue all_;                                      // open pending connections, oldest first
  Queue closing_;                                  // closing ones not cut yet, oldest first
  std::map<asio::ip::address, Queue> perAddress_;  // only with a bound per address
};

// Evictions for the pending bound are written at most once a second, with how many there were.
// On one executor. Its owner may go first (the accept loop ends at a drain): what the armed timer
// touches is shared with its handler, and what is still counted then is written at once.
class EvictionReport {
 public:
  EvictionReport(asio::any_io_executor ex, const PendingLimiter& limiter);
  ~EvictionReport();
  EvictionReport(const EvictionReport&) = delete;
  EvictionReport& operator=(const EvictionReport&) = delete;

  void add(PendingLimiter::Eviction why);

 private:
  static constexpr std::chrono::seconds kPeriod{1};

  struct State {
    State(asio::any_io_executor ex, int64_t mx, int64_t mxPerAddress)
        : max(mx), maxPerAddress(mxPerAddress), timer(std::move(ex)) {}
    void flush(std::chrono::steady_clock::time_point now);

    const int64_t max;
    const int64_t maxPerAddress;
    asio::steady_timer timer;
    std::chrono::steady_clock::time_point last{};
    uint64_t total = 0;
    uint64_t perAddress = 0;
    bool armed = false;
  };
  std::shared_ptr<State> state_;
};

}  // namespace realtime::websocket
