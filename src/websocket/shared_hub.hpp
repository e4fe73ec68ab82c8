#pragma once
// Shared pattern subscriptions (redis.shared_subscriptions): one subscription per distinct
// pattern for the whole process, made by the pattern's first view and closed by its last one's
// leave, each message checked and framed once for all of the pattern's views. Each view has a
// queue bounded by ws.send_queue_bytes behind its oldest unwritten batch (a view with nothing to
// send takes any batch); past it the view ends with 1011. A lost subscription ends every view of
// its pattern with 1011.
#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <memory>
#include <string>

#include "src/websocket/session.hpp"

namespace realtime::websocket {

class SharedView;

void ConfigureShared(bool enabled, int64_t queueBytes);  // once, before any connection
bool SharedEnabled();
// Joins the pattern's subscription (the first view makes it) and waits until it is confirmed or
// has failed; from the join on, the view queues every event of the pattern. The view is one of
// the session's shared views from here on.
boost::asio::awaitable<std::shared_ptr<SharedView>> JoinShared(std::shared_ptr<Session> session,
                                                               std::string pattern);
// After the snapshot: the view writes what queued and then every event as it comes; a view whose
// subscription failed meanwhile ends as a lost live view.
void StartShared(const std::shared_ptr<SharedView>& view);
// The clean-up's part: the view stops receiving; the pattern's last view closes its subscription.
void LeaveShared(const std::shared_ptr<SharedView>& view);

}  // namespace realtime::websocket
