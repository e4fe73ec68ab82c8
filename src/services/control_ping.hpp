#pragma once
// Whether the control connection answers, for readiness: a PING every second, at most one out
// at a time. Not answering once one has gone a second without its reply, or failed; answering
// again as soon as a reply comes. A frozen master keeps the subscription's connection open and
// silent, so only this tells it apart from a quiet one.
#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>

#include <atomic>
#include <chrono>
#include <memory>

#include "lib/redis/client.hpp"

namespace realtime::services {

class ControlPing : public std::enable_shared_from_this<ControlPing> {
 public:
  explicit ControlPing(std::shared_ptr<redis::Client> client);

  void Start();
  // May be read from any thread.
  bool Answering() const { return answering_.load(std::memory_order_acquire); }

 private:
  boost::asio::awaitable<void> run();
  boost::asio::awaitable<void> ping();

  std::shared_ptr<redis::Client> client_;
  boost::asio::steady_timer timer_;
  bool pending_ = false;
  std::chrono::steady_clock::time_point sentAt_{};
  std::atomic<bool> answering_{false};
};

}  // namespace realtime::services
