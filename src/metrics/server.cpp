// The metrics listener: plain HTTP/1.1 on the io_context given to Start, so the readiness probe
// runs on the thread that owns what it looks at. Every read and write has a time limit and a
// request head a size limit, and connections are bounded, so this port cannot be exhausted.
#include <netdb.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/status.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <charconv>
#include <exception>
#include <memory>

#include "src/log/log.hpp"
#include "src/metrics/internal.hpp"

namespace realtime::metrics {

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using asio::ip::tcp;
using boost::system::error_code;
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

constexpr std::string_view kTextFormat = "text/plain; version=0.0.4; charset=utf-8";

struct HostPort {
  std::string host;
  std::string port;
};

Result<HostPort> splitHostPort(const std::string& address) {
  auto fail = [&](std::string_view why) {
    return Error{fmt::format("listen tcp: address {}: {}", address, why)};
  };
  size_t colon = address.rfind(':');
  if (colon == std::string::npos) return fail("missing port in address");
  std::string host = address.substr(0, colon);
  std::string port = address.substr(colon + 1);
  if (!host.empty() && host.front() == '[') {
    if (host.back() != ']') return fail("missing ']' in address");
    host = host.substr(1, host.size() - 2);
  } else if (host.find_first_of("[]:") != std::string::npos) {
    return fail("too many colons in address");
  }
  return HostPort{host, port};
}

Result<uint16_t> parsePort(const std::string& address, const std::string& port) {
  unsigned value = 0;
  auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
  if (!port.empty() && ec == std::errc() && end == port.data() + port.size()) {
    if (value > 65535) return Error{fmt::format("listen tcp: address {}: invalid port", address)};
    return static_cast<uint16_t>(value);
  }
  if (port.empty()) return static_cast<uint16_t>(0);
  if (const servent* s = ::getservbyname(port.c_str(), "tcp")) return static_cast<uint16_t>(ntohs(s->s_port));
  return Error{fmt::format("listen tcp: lookup tcp/{}: unknown port", port)};
}

Result<tcp::endpoint> resolve(asio::io_context& ioc, const std::string& address) {
  auto hp = splitHostPort(address);
  if (!hp) return hp.error();
  auto port = parsePort(address, hp->port);
  if (!port) return port.error();
  if (hp->host.empty()) return tcp::endpoint(tcp::v6(), *port);

  error_code ec;
  auto literal = asio::ip::make_address(hp->host, ec);
  if (!ec) return tcp::endpoint(literal, *port);
  tcp::resolver resolver(ioc);
  auto results = resolver.resolve(hp->host, std::to_string(*port), tcp::resolver::numeric_service, ec);
  if (ec || results.empty()) {
    return Error{fmt::format("listen tcp: lookup {}: {}", hp->host, ec ? ec.message() : "no such host")};
  }
  for (const auto& r : results) {
    if (r.endpoint().address().is_v4()) return r.endpoint();
  }
  return results.begin()->endpoint();
}

Status open(tcp::acceptor& acceptor, const tcp::endpoint& endpoint, const std::string& address) {
  error_code ec;
  auto fail = [&](std::string_view step) {
    error_code ignored;
    acceptor.close(ignored);
    return Error{fmt::format("listen tcp {}: {}: {}", address, step, ec.message())};
  };
  acceptor.open(endpoint.protocol(), ec);
  if (ec) return fail("socket");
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

bool temporary(const error_code& ec) {
  return ec == asio::error::connection_aborted || ec == asio::error::no_descriptors ||
         ec == asio::error::no_buffer_space || ec == asio::error::no_memory ||
         ec == asio::error::interrupted || ec == asio::error::try_again || ec.value() == ENFILE;
}

http::response<http::string_body> answer(const http::request<http::empty_body>& req) {
  http::response<http::string_body> res;
  res.version(req.version());
  res.keep_alive(req.keep_alive());
  std::string_view target(req.target().data(), req.target().size());
  target = target.substr(0, target.find('?'));
  auto text = [&](http::status status, std::string body) {
    res.result(status);
    res.set(http::field::content_type, "text/plain; charset=utf-8");
    res.body() = std::move(body);
  };
  if (target != "/metrics" && target != "/ready" && target != "/live") {
    text(http::status::not_found, "not found\n");
  } else if (req.method() != http::verb::get) {
    text(http::status::method_not_allowed, "method not allowed\n");
    res.set(http::field::allow, "GET");
  } else if (target == "/metrics") {
    res.result(http::status::ok);
    res.set(http::field::content_type, kTextFormat);
    res.body() = Scrape();
  } else if (target == "/ready") {
    if (Ready()) {
      text(http::status::ok, "ready\n");
    } else {
      text(http::status::service_unavailable, "not ready\n");
    }
  } else {
    text(http::status::ok, "live\n");
  }
  res.prepare_payload();
  return res;
}

// An answer for a request that could not be read whole; the connection closes after it.
http::response<http::string_body> refusal(const error_code& ec) {
  http::response<http::string_body> res;
  res.result(ec == http::error::header_limit || ec == http::error::buffer_overflow
                 ? http::status::request_header_fields_too_large
                 : http::status::bad_request);
  res.set(http::field::content_type, "text/plain; charset=utf-8");
  res.set(http::field::connection, "close");
  res.body() = std::string(obsolete_reason(res.result())) + "\n";
  res.prepare_payload();
  return res;
}

asio::awaitable<void> session(beast::tcp_stream stream, ServerLimits limits) {
  beast::flat_buffer buffer(limits.headLimit + 1);
  for (;;) {
    http::request_parser<http::empty_body> parser;
    parser.header_limit(static_cast<uint32_t>(limits.headLimit));
    stream.expires_after(limits.readTimeout);
    auto [readError, ignored] = co_await http::async_read(stream, buffer, parser, kTuple);
    if (readError) {
      // A client that went away or stayed silent gets nothing; a bad request gets its status.
      if (readError != http::error::end_of_stream && readError != beast::error::timeout &&
          readError != asio::error::connection_reset && readError != asio::error::eof) {
        auto res = refusal(readError);
        stream.expires_after(limits.writeTimeout);
        co_await http::async_write(stream, res, kTuple);
      }
      break;
    }
    auto res = answer(parser.get());
    stream.expires_after(limits.writeTimeout);
    auto [writeError, written] = co_await http::async_write(stream, res, kTuple);
    if (writeError || !res.keep_alive()) break;
  }
  error_code ec;
  stream.socket().shutdown(tcp::socket::shutdown_send, ec);
  stream.close();
}

asio::awaitable<void> acceptLoop(tcp::acceptor acceptor, ServerLimits limits) {
  auto executor = acceptor.get_executor();
  auto active = std::make_shared<size_t>(0);  // only touched on this single thread
  auto backoff = std::chrono::milliseconds(5);
  for (;;) {
    auto [ec, socket] = co_await acceptor.async_accept(kTuple);
    if (ec) {
      if (!temporary(ec)) {
        // Metrics are not worth the service: the rest goes on without them.
        log::Errorf("metrics server stopped: accept tcp: {}", ec.message());
        co_return;
      }
      asio::steady_timer pause(executor, backoff);
      co_await pause.async_wait(kTuple);
      backoff = std::min(backoff * 2, std::chrono::milliseconds(1000));
      continue;
    }
    backoff = std::chrono::milliseconds(5);
    if (*active >= limits.maxConnections) {
      error_code ignored;
      socket.close(ignored);
      continue;
    }
    ++*active;
    asio::co_spawn(executor, session(beast::tcp_stream(std::move(socket)), limits),
                   [active](std::exception_ptr e) {
                     --*active;
                     if (!e) return;
                     try {
                       std::rethrow_exception(e);
                     } catch (const std::exception& ex) {
                       log::Errorf("metrics request failed: {}", ex.what());
                     } catch (...) {
                       log::Error("metrics request failed");
                     }
                   });
  }
}

}  // namespace

Result<tcp::acceptor> Listen(asio::io_context& ioc, const std::string& address) {
  auto endpoint = resolve(ioc, address);
  if (!endpoint) return endpoint.error();
  tcp::acceptor acceptor(ioc);
  auto status = open(acceptor, *endpoint, address);
  if (!status && endpoint->address().is_v6() && endpoint->address().is_unspecified()) {
    status = open(acceptor, tcp::endpoint(tcp::v4(), endpoint->port()), address);
  }
  if (!status) return status.error();
  return acceptor;
}

void Serve(tcp::acceptor acceptor, ServerLimits limits) {
  auto executor = acceptor.get_executor();
  asio::co_spawn(executor, acceptLoop(std::move(acceptor), limits), [](std::exception_ptr e) {
    if (e) log::Error("metrics server stopped");
  });
}

}  // namespace realtime::metrics
