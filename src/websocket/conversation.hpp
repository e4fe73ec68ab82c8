#pragma once
// The conversation of one connection: handshake, "Challenge", credentials, lookup, snapshot,
// live views, then the clean-up.
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <chrono>
#include <cstdint>
#include <optional>

#include "lib/wsproto/connection.hpp"
#include "src/websocket/connection_registry.hpp"
#include "src/websocket/pending_limiter.hpp"

namespace realtime::websocket {

// Read once at start, before any connection exists; read-only afterwards.
struct ConversationSettings {
  wsproto::AcceptOptions accept;
  std::chrono::milliseconds authTimeout{30000};  // zero: no deadline
  std::optional<int64_t> maxSubscriptions;
};

// The whole life of one accepted connection, on the socket's executor. `pending` is its place in
// the pending bound until its first credentials message is accepted; `registry` is its worker's;
// `settings` outlives every connection.
boost::asio::awaitable<void> ServeConnection(boost::asio::ip::tcp::socket socket,
                                             PendingLimiter::Slot pending, ConnectionRegistry& registry,
                                             const ConversationSettings& settings);

}  // namespace realtime::websocket
