#pragma once
// A joining view's wait for the store. The control task applies events after it receives them,
// so a view whose snapshot is read while the task runs behind (a burst, a re-application after a
// failover, a take-over's replay) would miss an event published just before its subscription was
// confirmed: too late for its live subscription, not yet in the store. A marking PING on the
// control subscription's connection gives the point in the stream that the view must wait for.
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "lib/redis/client.hpp"
#include "lib/redis/waiter.hpp"

namespace realtime::services {

class LeasedControl;

// How far this instance's control task has applied its subscription's stream (by Message::seq).
// On the control task's executor.
class StoreProgress {
 public:
  explicit StoreProgress(boost::asio::any_io_executor executor) : executor_(std::move(executor)) {}
  void Applied(uint64_t seq);
  uint64_t appliedThrough() const { return appliedThrough_; }
  // Until an event is applied or `deadline` passes.
  boost::asio::awaitable<void> WaitForNext(std::chrono::steady_clock::time_point deadline);

 private:
  boost::asio::any_io_executor executor_;
  uint64_t appliedThrough_ = 0;
  redis::WaitList waiters_;
};

// Set once by the control task when it starts: its executor, its subscription's queue, its
// progress, and under the lease its buffer of events not known to be applied.
void SetStoreJoinSource(boost::asio::any_io_executor executor, std::shared_ptr<redis::Queue> queue,
                        std::shared_ptr<StoreProgress> progress, std::shared_ptr<LeasedControl> leased);

// Waits, within a bound, until the store holds every event published before now, as far as this
// instance can tell, and gives the payloads of the events matching `pattern` that it may still
// lack (oldest first), to be sent after the snapshot: under the lease, when another instance
// applies, or when the wait ran out. Sending one again is harmless; missing one is not. Called
// after the view's own subscription is confirmed, from any executor.
boost::asio::awaitable<std::vector<std::string>> WaitForStore(std::string pattern);

}  // namespace realtime::services
