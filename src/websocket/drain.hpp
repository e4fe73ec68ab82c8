#pragma once
// The drain before a stop: on SIGTERM or SIGINT the instance stops being ready and accepting,
// hands the updater lease over, and closes its connections with 1001, the live ones spread over
// the drain time so that their reconnects spread over the other instances.
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/io_context.hpp>

#include <chrono>
#include <functional>
#include <vector>

#include "src/websocket/connection_registry.hpp"

namespace realtime::websocket {

struct DrainWorker {
  boost::asio::any_io_executor executor;
  ConnectionRegistry* registry;  // used only on `executor`, but for its counts
};

// Installs the signal handling on `ioc` (run by the caller's thread; nothing runs in a signal
// handler). `stopAccepting` closes the WebSocket listener, on `ioc`. The process exits with status
// 0 once no connection is left and the lease is handed over, or when `drain` has passed; a second
// signal ends it at once, by the signal's default action.
void DrainOnSignal(boost::asio::io_context& ioc, std::chrono::milliseconds drain,
                   std::vector<DrainWorker> workers, std::function<void()> stopAccepting);

}  // namespace realtime::websocket
