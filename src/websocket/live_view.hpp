#pragma once
// The per-view live path: each accepted credentials message has a subscription of its own on
// the connection's Redis client, read by a forwarding task that writes to the client.
#include <boost/asio/awaitable.hpp>

#include <memory>
#include <string>

#include "lib/redis/client.hpp"
#include "src/websocket/session.hpp"

namespace realtime::websocket {

// Forwards the subscription's items to the client until the subscription or the connection
// ends; `first` is the item already received (the subscription's confirmation, normally). The
// subscription lives on `client`'s connections, and the hang-up watch asks Redis through it.
boost::asio::awaitable<void> forwardStateUpdates(std::shared_ptr<redis::Client> client, std::string mask,
                                                 std::shared_ptr<Session> session,
                                                 std::shared_ptr<redis::Subscription> subscription,
                                                 Result<redis::Message> first);

}  // namespace realtime::websocket
