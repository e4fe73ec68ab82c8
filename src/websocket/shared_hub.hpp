#pragma once
// Shared pattern subscriptions (redis.shared_subscriptions): one subscription per distinct
// pattern for the whole process, made by the pattern's first view and closed by its last one's
// leave, each message checked and framed once for all of the pattern's views. Each view has a
// queue bounded by ws.send_queue_bytes behind its oldest unwritten batch (a view with nothing to
// send takes any batch); past it the view ends with 1011. A lost subscription ends every view of
// its pattern with 1011. With local matching (redis.local_matching) a pattern whose channels all
// lie under "trunks:" or "users:" is matched in the process against the control subscription's
// events instead; its views end with 1011 when that subscription is lost.
#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "src/websocket/session.hpp"

namespace realtime::websocket {

class SharedView;

// Once, before any connection; `local` implies the shared fan-out.
void ConfigureShared(bool enabled, bool local, int64_t queueBytes);
bool SharedEnabled();
// Joins the pattern's subscription (the first view makes it) and waits until it is confirmed or
// has failed; from the join on, the view queues every event of the pattern. The view is one of
// the session's shared views from here on. A local view joins the index at once and waits (at
// most 10 s) for the control subscription to be up.
boost::asio::awaitable<std::shared_ptr<SharedView>> JoinShared(std::shared_ptr<Session> session,
                                                               std::string pattern);
// After the snapshot: the view writes what queued and then every event as it comes; a view whose
// subscription failed meanwhile ends as a lost live view.
void StartShared(const std::shared_ptr<SharedView>& view);
// A local view that came up: the Message::seq of the last control event queued before it took
// them (services::WaitForStoreAt); nullopt for any other view.
std::optional<uint64_t> LocalViewSeq(const std::shared_ptr<SharedView>& view);
// The clean-up's part: the view stops receiving; the pattern's last view closes its subscription.
void LeaveShared(const std::shared_ptr<SharedView>& view);

}  // namespace realtime::websocket
