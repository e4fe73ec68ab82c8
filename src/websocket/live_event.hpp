#pragma once
// What a live view does with one item of its Redis subscription, the same in both subscription
// modes.
#include "lib/redis/client.hpp"

namespace realtime::websocket {

enum class LiveEvent {
  Forward,   // a published event that decodes: its payload (repaired to UTF-8) goes to the client
  Skip,      // nothing for the client: a notice that ends nothing, or a payload that does not decode (logged)
  EndsView,  // the subscription is gone: the view ends
};

// Checks `msg` and, for an event, repairs its payload in place. An "unsubscribe" notice always
// ends the view. `punsubscribeEndsView`: per-view subscriptions keep the behaviour their clients
// know, where only "unsubscribe" ends a view; a shared subscription has no other views' pattern
// left after a "punsubscribe" of its one pattern, so there it ends every view too.
LiveEvent CheckLiveEvent(redis::Message& msg, bool punsubscribeEndsView);

}  // namespace realtime::websocket
