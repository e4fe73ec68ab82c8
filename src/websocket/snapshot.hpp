#pragma once
// The snapshot of the current calls that match a key pattern.
#include <boost/asio/awaitable.hpp>

#include <string>

#include "lib/redis/client.hpp"
#include "lib/wsproto/connection.hpp"

namespace realtime::websocket {

// KEYS and MGET on `client`, then one message per stored call, oldest first.
boost::asio::awaitable<void> sendCurrentState(redis::Client& client, std::string mask,
                                              wsproto::Connection& conn);

}  // namespace realtime::websocket
