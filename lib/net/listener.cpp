/*
 * Turns an address text into a listening TCP socket and runs the loop that takes connections from
 * it. Listen splits and resolves the text to one endpoint, then opens, binds and listens on it,
 * with a second try on IPv4 when the endpoint is the IPv6 wildcard. Failures up to there come back
 * as error values whose text names the address or port. AcceptWithBackOff then works on such an
 * acceptor and lets IsTemporaryAcceptError decide between a pause and the end of the loop.
 */
#include "lib/net/listener.hpp"

#include <fmt/format.h>
#include <netdb.h>

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cerrno>
#include <charconv>

#include "lib/base/host_port.hpp"
#include "lib/base/sleep.hpp"

namespace realtime::net {

namespace asio = boost::asio;
using asio::ip::tcp;
using boost::system::error_code;

namespace {

// Digits are tried before names. "70000" parses and is refused by the range test; "http" does not
// parse, and a number too big for `unsigned` fails too, so both go on to the service lookup. An
// empty port gives 0, with which the system picks a free port at bind.
Result<uint16_t> resolvePort(const std::string& address, const std::string& port) {
  unsigned value = 0;
  auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
  if (!port.empty() && ec == std::errc() && end == port.data() + port.size()) {
    if (value > 65535) return Error{fmt::format("listen tcp: address {}: invalid port", address)};
    return static_cast<uint16_t>(value);
  }
  if (port.empty()) return static_cast<uint16_t>(0);
  // The service entry holds its port in network byte order, hence ntohs.
  if (const servent* s = ::getservbyname(port.c_str(), "tcp")) return static_cast<uint16_t>(ntohs(s->s_port));
  return Error{fmt::format("listen tcp: lookup tcp/{}: unknown port", port)};
}

Result<tcp::endpoint> resolveEndpoint(asio::io_context& ioc, const std::string& address) {
  auto hp = text::SplitHostPort(address);
  if (!hp) return Error{fmt::format("listen tcp: address {}: {}", address, hp.error().message)};
  auto port = resolvePort(address, hp->port);
  if (!port) return port.error();
  if (hp->host.empty()) return tcp::endpoint(tcp::v6(), *port);  // dual-stack where possible

  error_code ec;
  auto literal = asio::ip::make_address(hp->host, ec);
  if (!ec) return tcp::endpoint(literal, *port);

  // Literal addresses have returned by now. This lookup is synchronous and holds the calling
  // thread until the resolver answers.
  tcp::resolver resolver(ioc);
  auto results = resolver.resolve(hp->host, std::to_string(*port), tcp::resolver::numeric_service, ec);
  if (ec || results.empty()) {
    return Error{fmt::format("listen tcp: lookup {}: {}", hp->host, ec ? ec.message() : "no such host")};
  }
  // Like the usual resolvers of servers: an IPv4 address first.
  auto v4 = std::find_if(results.begin(), results.end(),
                         [](const auto& r) { return r.endpoint().address().is_v4(); });
  return (v4 != results.end() ? *v4 : *results.begin()).endpoint();
}

// A failed step closes the acceptor again, so that the caller can pass the same object in for
// another endpoint; opening an acceptor that is still open would fail.
Status openListener(tcp::acceptor& acceptor, const tcp::endpoint& endpoint, const std::string& address) {
  error_code ec;
  auto fail = [&](std::string_view step) {
    // Closing gets an error code of its own, because `ec` still holds the failure that the message
    // reports.
    error_code ignored;
    acceptor.close(ignored);
    return Error{fmt::format("listen tcp {}: {}: {}", address, step, ec.message())};
  };
  acceptor.open(endpoint.protocol(), ec);
  if (ec) return fail("socket");
  // Must come before bind to take effect. An error from either option is not reported: the next
  // call overwrites `ec`.
  if (endpoint.address().is_v6() && endpoint.address().is_unspecified()) {
    acceptor.set_option(asio::ip::v6_only(false), ec);
  }
  acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
  acceptor.bind(endpoint, ec);
  if (ec) return fail("bind");
  acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return fail("listen");
  return Status::Ok();
}

}  // namespace

Result<tcp::acceptor> Listen(asio::io_context& ioc, const std::string& address) {
  auto endpoint = resolveEndpoint(ioc, address);
  if (!endpoint) return endpoint.error();
  tcp::acceptor acceptor(ioc);
  auto status = openListener(acceptor, *endpoint, address);
  if (!status && endpoint->address().is_v6() && endpoint->address().is_unspecified()) {
    // No IPv6 on this host: all IPv4 interfaces then.
    status = openListener(acceptor, tcp::endpoint(tcp::v4(), endpoint->port()), address);
  }
  if (!status) return status.error();
  return acceptor;
}

// ENFILE, the system-wide limit on open files, is compared by number; no_descriptors stands for
// the limit of the process.
bool IsTemporaryAcceptError(const error_code& ec) {
  return ec == asio::error::connection_aborted || ec == asio::error::no_descriptors ||
         ec == asio::error::no_buffer_space || ec == asio::error::no_memory ||
         ec == asio::error::interrupted || ec == asio::error::try_again || ec.value() == ENFILE;
}

// `acceptor` is held by reference and must outlive the coroutine. `serve` runs inside this loop,
// so the next accept starts when it returns, and an exception from it ends the loop.
asio::awaitable<error_code> AcceptWithBackOff(tcp::acceptor& acceptor,
                                              std::function<asio::any_io_executor()> place,
                                              std::function<void(tcp::socket)> serve) {
  constexpr auto kFirstPause = std::chrono::milliseconds(5);
  constexpr auto kLongestPause = std::chrono::milliseconds(1000);
  auto pause = kFirstPause;
  for (;;) {
    // g++ 12 mishandles a conditional expression inside a co_await's operand: keep it a statement.
    asio::any_io_executor target = acceptor.get_executor();
    if (place) target = place();
    // The new socket is tied to `target`, while the loop stays on its own executor. as_tuple
    // delivers a failure as `ec` instead of throwing it.
    auto [ec, socket] = co_await acceptor.async_accept(target, asio::as_tuple(asio::use_awaitable));
    if (ec) {
      if (!IsTemporaryAcceptError(ec)) co_return ec;
      co_await timing::SleepFor(pause);
      // Successive failures wait 5, 10, 20 and so on to 640 ms; doubling that gives 1280, which is
      // cut to 1000.
      pause = std::min(pause * 2, kLongestPause);
      continue;
    }
    pause = kFirstPause;
    serve(std::move(socket));
  }
}

}  // namespace realtime::net
