#pragma once
// One-shot wake-ups for coroutines on one executor, safe when the waiting coroutine is cancelled
// or its frame destroyed while it waits: whoever notifies holds only a weak reference to the
// waiter's state, so a waiter that is gone is skipped instead of touched.
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <deque>
#include <memory>

namespace realtime::redis {

namespace asio = boost::asio;

class Waiter {
 public:
  using Clock = std::chrono::steady_clock;

  struct State {
    explicit State(const asio::any_io_executor& ex) : timer(ex) {}
    asio::steady_timer timer;
    bool notified = false;
    void notify() {
      notified = true;
      timer.cancel();
    }
  };

  explicit Waiter(const asio::any_io_executor& ex) : state_(std::make_shared<State>(ex)) {}
  Waiter(const Waiter&) = delete;
  Waiter& operator=(const Waiter&) = delete;

  std::weak_ptr<State> handle() const { return state_; }

  // True when notified (also when notified before the wait began); false at the deadline or when
  // the wait was cancelled.
  asio::awaitable<bool> waitUntil(Clock::time_point deadline) {
    auto state = state_;  // the frame may outlive nothing but this
    if (!state->notified) {
      state->timer.expires_at(deadline);
      co_await state->timer.async_wait(asio::as_tuple(asio::use_awaitable));
    }
    co_return state->notified;
  }
  asio::awaitable<bool> waitForever() { return waitUntil(Clock::time_point::max()); }
  void reset() { state_->notified = false; }

 private:
  std::shared_ptr<State> state_;
};

// Waiters in arrival order; a waiter that went away is dropped when met.
class WaitList {
 public:
  void push(const Waiter& w) { list_.push_back(w.handle()); }
  // Wakes the first waiter still there; false when there was none.
  bool notifyOne() {
    while (!list_.empty()) {
      auto state = list_.front().lock();
      list_.pop_front();
      if (state && !state->notified) {
        state->notify();
        return true;
      }
    }
    return false;
  }
  void notifyAll() {
    while (notifyOne()) {
    }
  }
  void remove(const Waiter& w) {
    auto h = w.handle().lock();
    std::erase_if(list_, [&](const std::weak_ptr<Waiter::State>& e) {
      auto s = e.lock();
      return !s || s == h;
    });
  }
  bool empty() const { return list_.empty(); }

 private:
  std::deque<std::weak_ptr<Waiter::State>> list_;
};

}  // namespace realtime::redis
