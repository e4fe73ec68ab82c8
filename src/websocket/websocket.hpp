#pragma once
#include <boost/asio/io_context.hpp>

#include "src/config/settings.hpp"

namespace realtime::websocket {

// Listens on "ws.listen", accepting on `ioc`, which the calling thread runs (with whatever else
// was given to it), and serves WebSocket clients on `threads` single-threaded I/O contexts of
// its own, each connection wholly on one of them, with the "ws" settings and the subscription
// mode of `settings`. Returns only by ending the process.
[[noreturn]] void OnWorkerStart(boost::asio::io_context& ioc, unsigned threads,
                                const config::Settings& settings);

}  // namespace realtime::websocket
