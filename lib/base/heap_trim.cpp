/*
 * Polls a counter once a second and trims the heap only on ticks where the counter stood still
 * after an earlier change. The counter is held by reference, so it must outlive the coroutine.
 */
#include "lib/base/heap_trim.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <chrono>

#include "lib/base/heap.hpp"

namespace realtime::heap {

boost::asio::awaitable<void> TrimAfterChurn(const std::atomic<uint64_t>& churn,
                                            std::function<void()> releaseThreadCaches) {
  namespace asio = boost::asio;
  constexpr auto kPeriod = std::chrono::seconds(1);
  constexpr int kTrims = 3;
  asio::steady_timer timer(co_await asio::this_coro::executor);
  uint64_t seen = churn.load(std::memory_order_relaxed);
  int trimsLeft = 0;
  for (;;) {
    timer.expires_after(kPeriod);
    co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
    const uint64_t now = churn.load(std::memory_order_relaxed);
    if (now != seen) {
      seen = now;
      // Any change rearms the full count. If churn last moves before tick 5, ticks 6, 7 and 8 trim
      // and tick 9 does nothing.
      trimsLeft = kTrims;
    } else if (trimsLeft > 0) {
      --trimsLeft;
      // Each thread's own cache of freed blocks first, then the free pages of the whole heap.
      if (releaseThreadCaches) releaseThreadCaches();
      ReleaseFreeMemory();
    }
  }
}

}  // namespace realtime::heap
