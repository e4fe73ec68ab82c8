/*
 * Two kinds of coroutine run on the client's executor: a loop that wakes once a second, and a
 * short one per PING that records how it ended. They share pending_ and sentAt_, which describe
 * the one outstanding PING, and publish the verdict through an atomic flag. The object must
 * already be owned by a shared_ptr when Start is called.
 */
#include "src/services/control_ping.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <string>
#include <vector>

namespace realtime::services {

namespace asio = boost::asio;

namespace {
constexpr auto kEvery = std::chrono::seconds(1);
constexpr auto kWithin = std::chrono::seconds(1);
}  // namespace

ControlPing::ControlPing(std::shared_ptr<redis::Client> client)
    : client_(std::move(client)), timer_(client_->get_executor()) {}

void ControlPing::Start() {
  asio::co_spawn(
      client_->get_executor(), [self = shared_from_this()] { return self->run(); }, asio::detached);
}

asio::awaitable<void> ControlPing::run() {
  for (;;) {
    if (!pending_) {
      pending_ = true;
      sentAt_ = std::chrono::steady_clock::now();
      // Spawned, not awaited, so that the loop keeps its timer running while the reply is
      // outstanding.
      asio::co_spawn(
          client_->get_executor(), [self = shared_from_this()] { return self->ping(); }, asio::detached);
    }
    timer_.expires_after(kEvery);
    co_await timer_.async_wait(asio::as_tuple(asio::use_awaitable));
    // While pending_ stays set no new PING goes out, so sentAt_ keeps the age of the unanswered
    // one.
    if (pending_ && std::chrono::steady_clock::now() - sentAt_ >= kWithin) {
      answering_.store(false, std::memory_order_release);
    }
  }
}

asio::awaitable<void> ControlPing::ping() {
  std::vector<std::string> args{"PING"};
  auto reply = co_await client_->Command(std::move(args));
  pending_ = false;
  answering_.store(reply && reply->type != redis::Reply::Type::Error, std::memory_order_release);
}

}  // namespace realtime::services
