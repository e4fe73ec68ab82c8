#pragma once
// The per-view live path: each accepted credentials message has a subscription of its own on
// the connection's Redis client, read by a forwarding task that queues its events for the client
// (SendQueue, bounded by ws.send_queue_bytes).
#include <boost/asio/awaitable.hpp>

#include <memory>
#include <string>

#include "lib/redis/client.hpp"
#include "src/websocket/session.hpp"

namespace realtime::websocket {

struct LiveView;

// Starts the forwarding task on a confirmed subscription (`first` is the item already received,
// its confirmation normally). From here on the task reads every item as Redis delivers it and
// queues the events, so that nothing of this view waits in Redis while the snapshot goes out and
// while the client is slow. The subscription lives on `client`'s connections.
std::shared_ptr<LiveView> BeginLiveView(std::shared_ptr<redis::Client> client, std::string mask,
                                        std::shared_ptr<Session> session,
                                        std::shared_ptr<redis::Subscription> subscription,
                                        Result<redis::Message> first);
// After the snapshot: what queued goes out, then every event as it comes. A subscription that
// had failed before its confirmation ends the view as a lost one now.
void StartLiveView(const std::shared_ptr<LiveView>& view);
// The connection ends before the view went live: the subscription is closed, without a word.
void DropLiveView(const std::shared_ptr<LiveView>& view);

}  // namespace realtime::websocket
