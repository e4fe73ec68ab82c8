/*
 * Settles how a connection ends and carries the close through. The first Request fixes the code
 * and cause, records the metric and spawns the coroutine that writes the frame; Finish later waits
 * for that write before it closes the network connection. The two meet through a flag and a timer
 * used as a signal, both touched only on the connection's executor.
 */
#include "src/websocket/close_owner.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "src/metrics/metrics.hpp"

namespace realtime::websocket {

std::string_view causeName(CloseCause cause) {
  switch (cause) {
    case CloseCause::ClientClose:
      return "client_close";
    case CloseCause::ReadError:
      return "read_error";
    case CloseCause::ReadLimit:
      return "read_limit";
    case CloseCause::Refused:
      return "refused";
    case CloseCause::AuthTimeout:
      return "auth_timeout";
    case CloseCause::SubscriptionCap:
      return "subscription_cap";
    case CloseCause::LiveViewLost:
      return "live_view_lost";
    case CloseCause::QueueOverflow:
      return "queue_overflow";
    case CloseCause::WriteFailed:
      return "write_failed";
    case CloseCause::Evicted:
      return "evicted";
    case CloseCause::Drain:
      return "drain";
    case CloseCause::Internal:
      return "internal";
  }
  return "internal";
}

CloseOwner::CloseOwner(std::shared_ptr<wsproto::Connection> conn)
    : conn_(std::move(conn)), frameDone_(conn_->get_executor()), grace_(conn_->get_executor()) {}

bool CloseOwner::Request(uint16_t code, CloseCause cause,
                         std::optional<std::chrono::steady_clock::duration> grace) {
  if (decided_) return false;
  decided_ = true;
  code_ = code;
  cause_ = cause;
  metrics::CloseSent(code, causeName(cause));
  // Set before the spawn, so that a Finish running before sendClose has started still waits for
  // the frame.
  frameInFlight_ = true;
  // Never expires in practice: only the cancel in sendClose wakes Finish.
  frameDone_.expires_at(std::chrono::steady_clock::time_point::max());
  asio::co_spawn(conn_->get_executor(), sendClose(shared_from_this()), asio::detached);
  if (grace) {
    grace_.expires_after(*grace);
    grace_.async_wait([self = shared_from_this()](const boost::system::error_code& ec) {
      // Finish cancels this timer, which arrives here as an error; only a real expiry cuts the
      // connection.
      if (!ec) self->conn_->Close();
    });
  }
  return true;
}

asio::awaitable<void> CloseOwner::sendClose(std::shared_ptr<CloseOwner> self) {
  // A no-op when the client's close was already answered or the connection failed.
  co_await self->conn_->WriteClose(self->code_);
  // Cleared before the cancel, which wakes only waits already pending: a later Finish must skip
  // the wait or hang.
  self->frameInFlight_ = false;
  self->frameDone_.cancel();
}

asio::awaitable<void> CloseOwner::Finish() {
  auto self = shared_from_this();
  if (frameInFlight_) (void)co_await frameDone_.async_wait(asio::as_tuple(asio::use_awaitable));
  conn_->Close();
  grace_.cancel();
  co_await conn_->WaitClosed();
}

}  // namespace realtime::websocket
