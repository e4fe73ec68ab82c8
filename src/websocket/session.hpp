#pragma once
// One accepted connection's state, shared by its conversation and its live views.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "lib/redis/client.hpp"
#include "lib/wsproto/connection.hpp"
#include "src/websocket/close_owner.hpp"
#include "src/websocket/pending_limiter.hpp"

namespace realtime::websocket {

class SharedView;

// Everything here is touched only on the connection's executor.
struct Session {
  Session(std::shared_ptr<wsproto::Connection> c, PendingLimiter::Slot slot)
      : conn(std::move(c)),
        address(conn->RemoteAddress()),
        pending(std::move(slot)),
        close(std::make_shared<CloseOwner>(conn)) {}

  std::shared_ptr<wsproto::Connection> conn;
  std::string address;
  PendingLimiter::Slot pending;  // held until the first accepted credentials message
  int64_t subscriptions = 0;     // accepted credentials messages
  std::shared_ptr<CloseOwner> close;
  std::vector<std::shared_ptr<SharedView>> sharedViews;  // its views of shared subscriptions
  // The connection's own Redis client, made by its first accepted credentials message and
  // closed by the clean-up; its per-view subscriptions live on it.
  std::shared_ptr<redis::Client> redisPool;
  size_t registryIndex = 0;  // its place in its worker's ConnectionRegistry
};

}  // namespace realtime::websocket
