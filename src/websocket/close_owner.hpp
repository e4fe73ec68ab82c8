#pragma once
// The one owner of a connection's close, and the causes it records.
#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>

#include "lib/wsproto/connection.hpp"

namespace realtime::websocket {

namespace asio = boost::asio;

inline constexpr uint16_t kCloseNormal = 1000;
inline constexpr uint16_t kCloseGoingAway = 1001;
inline constexpr uint16_t kClosePolicyViolation = 1008;
inline constexpr uint16_t kCloseInternalError = 1011;

// How long the client has to answer the close we send when its live view died, before the
// network connection is cut.
inline constexpr std::chrono::seconds kCloseAnswerWait{2};

// Why the server ends a connection (the labels of the close metric).
enum class CloseCause {
  ClientClose,      // the client sent a close frame
  ReadError,        // reading failed otherwise (EOF, protocol error, network)
  ReadLimit,        // a message over the read limit
  Refused,          // a refused credentials message
  AuthTimeout,      // no credentials message in time
  SubscriptionCap,  // a credentials message past ws.max_subscriptions
  Evicted,          // still pending when the pending bound needed its place for a newer one
  Drain,            // the instance drains before it stops
  LiveViewLost,     // a live view's subscription ended (Redis dropped it, failover, unsubscribe)
  QueueOverflow,    // a live view had more than ws.send_queue_bytes waiting to be written
  WriteFailed,      // writing a live view's messages failed
  Internal,         // an unexpected failure of the connection's task
};
std::string_view causeName(CloseCause cause);

// Every path that ends a connection (the read loop, a refusal, the auth deadline, a live view
// that lost Redis or its client, the clean-up) asks here; the first request fixes the code and
// the cause, later ones change nothing. All of it on the connection's executor.
class CloseOwner : public std::enable_shared_from_this<CloseOwner> {
 public:
  explicit CloseOwner(std::shared_ptr<wsproto::Connection> conn);

  // Returns true for the request that decided. The close frame goes out in the background (at
  // most a second: a client that does not read cannot hold it up). With a `grace` the network
  // connection is cut once it has passed, which ends the read loop and so runs the clean-up;
  // without one, the caller is the read loop, and the clean-up follows anyway.
  bool Request(uint16_t code, CloseCause cause,
               std::optional<std::chrono::steady_clock::duration> grace = std::nullopt);
  bool Requested() const { return decided_; }
  uint16_t code() const { return code_; }
  CloseCause cause() const { return cause_; }

  // The clean-up's last step: waits until the close frame is written or given up, then closes
  // the network connection, and returns once its socket is closed (after the drain that follows
  // a close frame).
  asio::awaitable<void> Finish();

 private:
  // Holds the owner from its first step: co_spawn may start it only after Request returned.
  static asio::awaitable<void> sendClose(std::shared_ptr<CloseOwner> self);

  std::shared_ptr<wsproto::Connection> conn_;
  bool decided_ = false;
  uint16_t code_ = 0;
  CloseCause cause_ = CloseCause::Internal;
  bool frameInFlight_ = false;
  asio::steady_timer frameDone_;  // cancelled when the close frame's write ends
  asio::steady_timer grace_;
};

}  // namespace realtime::websocket
