// The metrics listener: plain HTTP/1.1 on the io_context given to Start, so the readiness probe
// runs on the thread that owns what it looks at. Connections are served concurrently; each
// request head has a deadline and a size limit, each answer a write time limit, and at the bound
// on open connections the one waiting longest is closed for the new one, so neither idle,
// trickling nor oversized requests can keep a health check out.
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
#include <list>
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

class Connections;

// One served connection, listed in its listener's table from its accept until it ends.
struct Connection {
  Connection(tcp::socket socket, std::shared_ptr<Connections> table);
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  beast::tcp_stream stream;
  std::shared_ptr<Connections> table;
  std::list<Connection*>::iterator place;
  bool listed = false;
};

// The open connections of one listener, the one that has waited longest for its current request
// (or for its answer to be taken) first. Only touched on the listener's thread.
class Connections {
 public:
  size_t size() const { return order_.size(); }
  void add(Connection& c) {
    c.place = order_.insert(order_.end(), &c);
    c.listed = true;
  }
  // A new request begins: the connection goes to the back.
  void touch(Connection& c) {
    if (c.listed) order_.splice(order_.end(), order_, c.place);
  }
  void remove(Connection& c) {
    if (!c.listed) return;
    order_.erase(c.place);
    c.listed = false;
  }
  // Closes the connection at the front; its coroutine then ends on the aborted read or write.
  void closeOldest() {
    Connection& c = *order_.front();
    remove(c);
    c.stream.close();
  }

 private:
  std::list<Connection*> order_;
};

Connection::Connection(tcp::socket socket, std::shared_ptr<Connections> t)
    : stream(std::move(socket)), table(std::move(t)) {
  table->add(*this);
}

Connection::~Connection() { table->remove(*this); }

// At most one line per interval about connections closed at the bound, so that a flood does not
// flood the log as well.
class EvictionNotice {
 public:
  void record(size_t bound) {
    ++count_;
    const auto now = std::chrono::steady_clock::now();
    if (now < next_) return;
    log::Warningf(
        "Closed {} metrics connection(s) to make room for new ones: {} open at once, the bound of the "
        "metrics listener",
        count_, bound);
    count_ = 0;
    next_ = now + std::chrono::seconds(10);
  }

 private:
  size_t count_ = 0;
  std::chrono::steady_clock::time_point next_{};
};

asio::awaitable<void> session(std::shared_ptr<Connection> conn, ServerLimits limits) {
  auto& stream = conn->stream;
  beast::flat_buffer buffer(limits.headLimit + 1);
  for (;;) {
    http::request_parser<http::empty_body> parser;
    parser.header_limit(static_cast<uint32_t>(limits.headLimit));
    // One deadline for the whole head, however it trickles in.
    conn->table->touch(*conn);
    stream.expires_after(limits.headTimeout);
    auto [readError, ignored] = co_await http::async_read(stream, buffer, parser, kTuple);
    if (readError) {
      // A client that went away or stayed silent gets nothing, nor one closed at the bound; a bad
      // request gets its status.
      if (readError != http::error::end_of_stream && readError != beast::error::timeout &&
          readError != asio::error::connection_reset && readError != asio::error::eof &&
          readError != asio::error::operation_aborted) {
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
  conn->table->remove(*conn);
  error_code ec;
  stream.socket().shutdown(tcp::socket::shutdown_send, ec);
  stream.close();
}

asio::awaitable<void> acceptLoop(tcp::acceptor acceptor, ServerLimits limits) {
  auto executor = acceptor.get_executor();
  auto open = std::make_shared<Connections>();
  EvictionNotice notice;
  const error_code failed = co_await net::AcceptWithBackOff(acceptor, nullptr, [&](tcp::socket socket) {
    // At the bound the new connection wins: refusing it would let anyone who holds the bound
    // open (reconnecting as the head deadline closes them) keep every health check out.
    if (open->size() > 0 && open->size() >= limits.maxConnections) {
      open->closeOldest();
      notice.record(limits.maxConnections);
    }
    // Listed from here, before its coroutine first runs, so that a burst of accepts is counted.
    auto conn = std::make_shared<Connection>(std::move(socket), open);
    asio::co_spawn(executor, session(std::move(conn), limits), [](std::exception_ptr e) {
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
