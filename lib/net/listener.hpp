#pragma once
// TCP listeners from "host:port" texts, with the error texts operators know from Go servers.
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/system/error_code.hpp>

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

}  // namespace realtime::net
