#pragma once
#include <boost/asio/io_context.hpp>

namespace realtime::websocket {

// Listens on "ws.listen" and serves WebSocket clients on `ioc`, run by `threads` threads
// (the calling one included). Returns only by ending the process.
[[noreturn]] void OnWorkerStart(boost::asio::io_context& ioc, unsigned threads);

}  // namespace realtime::websocket
