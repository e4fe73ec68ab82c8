#pragma once
// The connections of one worker, so that a drain can find them.
#include <boost/asio/any_io_executor.hpp>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

namespace realtime::websocket {

struct Session;

// Owned by one worker and used only on its thread (a connection enters on its own thread), so it
// needs no lock; only the two counts are read from elsewhere.
class ConnectionRegistry {
 public:
  explicit ConnectionRegistry(boost::asio::any_io_executor executor) : executor_(std::move(executor)) {}
  ConnectionRegistry(const ConnectionRegistry&) = delete;
  ConnectionRegistry& operator=(const ConnectionRegistry&) = delete;

  // A connection task, counted from its first step (before the handshake) to its last.
  class Task {
   public:
    explicit Task(ConnectionRegistry& registry);
    ~Task();
    Task(const Task&) = delete;
    Task& operator=(const Task&) = delete;

   private:
    ConnectionRegistry& registry_;
  };

  // A session from its handshake to its clean-up; the session must outlive it.
  class Entry {
   public:
    Entry(ConnectionRegistry& registry, const std::shared_ptr<Session>& session);
    ~Entry();
    Entry(const Entry&) = delete;
    Entry& operator=(const Entry&) = delete;
    // False when the worker drains already: the connection is to be closed at once.
    bool admitted() const { return admitted_; }

   private:
    ConnectionRegistry& registry_;
    Session& session_;
    bool admitted_;
  };

  struct DrainStart {
    size_t live = 0;     // connections with a live view, closed one by one over the window
    size_t pending = 0;  // connections without one yet, closed at once
  };
  // Closes the pending connections now and keeps the live ones for CloseSpread; from now on a
  // new session is not admitted. `onIdle` runs here whenever the last connection task of the
  // worker has ended (also at once when there is none).
  DrainStart Drain(std::function<void()> onIdle);
  // Closes the live connections that Drain found one at a time: they are closes `first` and on
  // of `total` (across all workers) spread evenly from `start` over `window`.
  void CloseSpread(std::chrono::steady_clock::time_point start, std::chrono::steady_clock::duration window,
                   size_t first, size_t total);

  // Readable from any thread.
  uint64_t tasks() const { return tasks_.load(std::memory_order_relaxed); }
  // Connection tasks that ended since the drain began.
  uint64_t ended() const { return ended_.load(std::memory_order_relaxed); }

 private:
  struct Slot {
    Session* session;
    std::weak_ptr<Session> weak;
  };
  void taskEnded();

  boost::asio::any_io_executor executor_;
  std::vector<Slot> sessions_;                // a session's index is in the session (swap-and-pop removal)
  std::vector<std::weak_ptr<Session>> live_;  // found by Drain, for CloseSpread
  bool draining_ = false;
  std::function<void()> onIdle_;
  // Written only on the worker's thread.
  std::atomic<uint64_t> tasks_{0};
  std::atomic<uint64_t> ended_{0};
};

}  // namespace realtime::websocket
