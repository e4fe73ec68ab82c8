#pragma once
// TCP listeners from "host:port" texts, with the error texts operators know from Go servers.
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/system/error_code.hpp>

#include <functional>
#include <string>

#include "lib/base/result.hpp"

namespace realtime::net {

// Binds and listens on `address`: "host:port", "[v6]:port" or ":port" (all interfaces, dual
// stack where the host has IPv6); a port may be a service name. A host name is resolved, an IPv4
// address first. Errors read like "listen tcp: address x: missing port in address" or
// "listen tcp 127.0.0.1:80: bind: Address already in use".
Result<boost::asio::ip::tcp::acceptor> Listen(boost::asio::io_context& ioc, const std::string& address);

// Accept failures that pass (a connection reset before it was taken, descriptors or memory short
// for a moment): to be waited out rather than ending the listener.
bool IsTemporaryAcceptError(const boost::system::error_code& ec);

// Accepts on `acceptor` until a failure that does not pass, which it returns. Each accepted
// socket goes to `serve`, on the executor that `place` gives for it (asked once per accept; the
// acceptor's own when `place` is empty). A failure that passes is waited out, with a pause that
// doubles from 5 ms up to a second and starts again at the next accepted connection.
boost::asio::awaitable<boost::system::error_code> AcceptWithBackOff(
    boost::asio::ip::tcp::acceptor& acceptor, std::function<boost::asio::any_io_executor()> place,
    std::function<void(boost::asio::ip::tcp::socket)> serve);

}  // namespace realtime::net
