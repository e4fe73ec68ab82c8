#pragma once
// A pause inside a coroutine.
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <chrono>

namespace realtime::timing {

// Waits `d` on the coroutine's own executor; a cancelled wait ends early, without an error.
inline boost::asio::awaitable<void> SleepFor(std::chrono::steady_clock::duration d) {
  namespace asio = boost::asio;
  asio::steady_timer timer(co_await asio::this_coro::executor, d);
  co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
}

}  // namespace realtime::timing
