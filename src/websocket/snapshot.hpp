#pragma once
// The snapshot of the current calls that match a key pattern.
#include <boost/asio/awaitable.hpp>

#include <string>

#include "lib/redis/client.hpp"
#include "src/websocket/session.hpp"

namespace realtime::websocket {

// KEYS and MGET on `client`, then one message per stored call, oldest first. Returns once the
// snapshot is written, or when the client hung up meanwhile (its close is then asked for), or
// when the connection was closed (a live view that passed its queue's bound closes it).
boost::asio::awaitable<void> sendCurrentState(redis::Client& client, std::string mask, Session& session);

}  // namespace realtime::websocket
