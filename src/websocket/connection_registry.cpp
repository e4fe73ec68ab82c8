/*
 * Tracks the sessions and the running connection tasks, and empties the instance when it drains.
 * Drain closes the sessions without subscriptions at once and sets the others aside as weak
 * pointers, which a later CloseSpread closes evenly over a window. Idleness is reported through
 * the callback given to Drain, once the task count is zero.
 */
#include "src/websocket/connection_registry.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <utility>

#include "src/websocket/close_owner.hpp"
#include "src/websocket/session.hpp"

namespace realtime::websocket {

namespace {

using Clock = std::chrono::steady_clock;

void closeForDrain(Session& session) {
  session.close->Request(kCloseGoingAway, CloseCause::Drain, kCloseAnswerWait);
}

// Close number i of n comes at start + window * i / (n - 1): the first at once, the last at the
// end of the window, so that their reconnects spread over it.
asio::awaitable<void> closeSpread(std::vector<std::weak_ptr<Session>> live, Clock::time_point start,
                                  Clock::duration window, size_t first, size_t total) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  for (size_t k = 0; k < live.size(); ++k) {
    const size_t i = first + k;
    // Number 0 needs no wait, and a total of 1 would divide by zero. With a total of 5 and a
    // window of 8 s, number 3 closes 6 s after the start.
    if (i > 0 && total > 1) {
      timer.expires_at(start + window * static_cast<int64_t>(i) / static_cast<int64_t>(total - 1));
      co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
    }
    // A session may have ended during the wait; its weak pointer then yields nothing.
    if (auto session = live[k].lock()) closeForDrain(*session);
  }
}

}  // namespace

ConnectionRegistry::Task::Task(ConnectionRegistry& registry) : registry_(registry) {
  // A separate load and store, not an atomic increment: correct only while a single thread changes
  // the count, though others may read it.
  registry_.tasks_.store(registry_.tasks_.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
}

ConnectionRegistry::Task::~Task() { registry_.taskEnded(); }

void ConnectionRegistry::taskEnded() {
  tasks_.store(tasks_.load(std::memory_order_relaxed) - 1, std::memory_order_relaxed);
  if (!draining_) return;
  ended_.store(ended_.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
  if (tasks() == 0 && onIdle_) onIdle_();
}

ConnectionRegistry::Entry::Entry(ConnectionRegistry& registry, const std::shared_ptr<Session>& session)
    : registry_(registry), session_(*session), admitted_(!registry.draining_) {
  // The size before the push is the slot this session is about to take.
  session_.registryIndex = registry_.sessions_.size();
  registry_.sessions_.push_back({session.get(), session});
}

ConnectionRegistry::Entry::~Entry() {
  auto& sessions = registry_.sessions_;
  const size_t i = session_.registryIndex;
  // Removal in constant time: the last slot moves into the gap and its session learns the new
  // index. With five sessions, removing index 1 moves index 4 there. The last slot itself is just
  // popped.
  if (i + 1 != sessions.size()) {
    sessions[i] = std::move(sessions.back());
    sessions[i].session->registryIndex = i;
  }
  sessions.pop_back();
}

ConnectionRegistry::DrainStart ConnectionRegistry::Drain(std::function<void()> onIdle) {
  draining_ = true;
  onIdle_ = std::move(onIdle);
  std::vector<Session*> pending;
  for (const Slot& slot : sessions_) {
    if (slot.session->close->Requested()) continue;  // on its way out already
    if (slot.session->subscriptions > 0) {
      live_.push_back(slot.weak);
    } else {
      pending.push_back(slot.session);
    }
  }
  // A close never ends a session on the spot (the grace cuts it later), so the pointers hold.
  for (Session* session : pending) closeForDrain(*session);
  // With no task running, no taskEnded would follow to report idleness.
  if (tasks() == 0 && onIdle_) onIdle_();
  return {.live = live_.size(), .pending = pending.size()};
}

void ConnectionRegistry::CloseSpread(Clock::time_point start, Clock::duration window, size_t first,
                                     size_t total) {
  if (live_.empty()) return;
  asio::co_spawn(executor_, closeSpread(std::move(live_), start, window, first, total), asio::detached);
  // Leaves the moved-from list definitely empty, so a second call returns early.
  live_.clear();
}

}  // namespace realtime::websocket
