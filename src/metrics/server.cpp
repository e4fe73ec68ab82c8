// The metrics listener: plain HTTP/1.1 on the io_context given to Start, so the readiness probe
// runs on the thread that owns what it looks at. Every read and write has a time limit and a
// request head a size limit, and connections are bounded, so this port cannot be exhausted.
#include <netdb.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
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

#include "lib/base/exception_text.hpp"
#include "lib/net/listener.hpp"
#include "src/log/log.hpp"
#include "src/metrics/internal.hpp"
#include "src/metrics/readiness.hpp"

namespace realtime::metrics {

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using asio::ip::tcp;
using boost::system::error_code;
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

constexpr std::string_view kTextFormat = "text/plain; version=0.0.4; charset=utf-8";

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
  } else if (req.method() != http::verb::get && req.method() != http::verb::head) {
    text(http::status::method_not_allowed, "method not allowed\n");
    res.set(http::field::allow, "GET, HEAD");
  } else if (target == "/metrics") {
    res.result(http::status::ok);
    res.set(http::field::content_type, kTextFormat);
    res.body() = Scrape();
  } else if (target == "/ready") {
    // Not ready while draining, whatever the probe says.
    if (!Draining() && Ready()) {
      text(http::status::ok, "ready\n");
    } else {
      text(http::status::service_unavailable, "not ready\n");
    }
  } else {
    text(http::status::ok, "live\n");
  }
  res.prepare_payload();
  if (req.method() == http::verb::head) {
    // The same head as for GET, Content-Length included, and no body.
    const auto length = res.body().size();
    res.body().clear();
    res.content_length(length);
  }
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
  const error_code failed = co_await net::AcceptWithBackOff(acceptor, nullptr, [&](tcp::socket socket) {
    if (*active >= limits.maxConnections) {
      error_code ignored;
      socket.close(ignored);
      return;
    }
    ++*active;
    asio::co_spawn(executor, session(beast::tcp_stream(std::move(socket)), limits),
                   [active](std::exception_ptr e) {
                     --*active;
                     if (e) log::Errorf("metrics request failed: {}", text::ExceptionText(e));
                   });
  });
  // Metrics are not worth the service: the rest goes on without them.
  log::Errorf("metrics server stopped: accept tcp: {}", failed.message());
}

}  // namespace

void Serve(tcp::acceptor acceptor, ServerLimits limits) {
  auto executor = acceptor.get_executor();
  asio::co_spawn(executor, acceptLoop(std::move(acceptor), limits), [](std::exception_ptr e) {
    if (e) log::Error("metrics server stopped");
  });
}

}  // namespace realtime::metrics
