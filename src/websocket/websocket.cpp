// The WebSocket endpoint: the listener, each connection's conversation and its clean-up.
#include "src/websocket/websocket.hpp"

#include <netdb.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <charconv>
#include <exception>
#include <memory>
#include <thread>
#include <vector>

#include "src/config/config.hpp"
#include "src/log/log.hpp"
#include "src/services/criteria.hpp"
#include "src/utils/auth.hpp"
#include "src/websocket/internal.hpp"

namespace realtime::websocket {

namespace {

using asio::ip::tcp;
using boost::system::error_code;
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

// "host:port", "[v6]:port" or ":port"; an empty address is port 80 on all interfaces.
struct HostPort {
  std::string host;
  std::string port;
};

Result<HostPort> splitHostPort(const std::string& address) {
  if (address.empty()) return HostPort{"", "80"};
  auto fail = [&](std::string_view why) { return Error{fmt::format("listen tcp: address {}: {}", address, why)}; };
  size_t colon = address.rfind(':');
  if (colon == std::string::npos) return fail("missing port in address");
  std::string host = address.substr(0, colon);
  std::string port = address.substr(colon + 1);
  if (!host.empty() && host.front() == '[') {
    if (host.back() != ']') return fail("missing ']' in address");
    host = host.substr(1, host.size() - 2);
  } else if (host.find_first_of("[]") != std::string::npos) {
    return fail("unexpected '[' or ']' in address");
  } else if (host.find(':') != std::string::npos) {
    return fail("too many colons in address");
  }
  return HostPort{host, port};
}

Result<uint16_t> resolvePort(const std::string& address, const std::string& port) {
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

Result<tcp::endpoint> resolveEndpoint(asio::io_context& ioc, const std::string& address) {
  auto hp = splitHostPort(address);
  if (!hp) return hp.error();
  auto port = resolvePort(address, hp->port);
  if (!port) return port.error();
  if (hp->host.empty()) return tcp::endpoint(tcp::v6(), *port);  // dual-stack where possible

  error_code ec;
  auto literal = asio::ip::make_address(hp->host, ec);
  if (!ec) return tcp::endpoint(literal, *port);

  tcp::resolver resolver(ioc);
  auto results = resolver.resolve(hp->host, std::to_string(*port), tcp::resolver::numeric_service, ec);
  if (ec || results.empty()) {
    return Error{fmt::format("listen tcp: lookup {}: {}", hp->host, ec ? ec.message() : "no such host")};
  }
  // Like the usual resolvers of servers: an IPv4 address first.
  auto v4 = std::find_if(results.begin(), results.end(), [](const auto& r) { return r.endpoint().address().is_v4(); });
  return (v4 != results.end() ? *v4 : *results.begin()).endpoint();
}

Status openListener(tcp::acceptor& acceptor, const tcp::endpoint& endpoint, const std::string& address) {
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

Result<tcp::acceptor> listen(asio::io_context& ioc, const std::string& address) {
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

// Accept failures that pass (a connection reset before it was taken, descriptors or memory
// short for a moment) are waited out instead of ending the service.
bool temporary(const error_code& ec) {
  return ec == asio::error::connection_aborted || ec == asio::error::no_descriptors ||
         ec == asio::error::no_buffer_space || ec == asio::error::no_memory || ec == asio::error::interrupted ||
         ec == asio::error::try_again || ec.value() == ENFILE;
}

std::string exceptionText(std::exception_ptr e) {
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& ex) {
    return ex.what();
  } catch (...) {
    return "unknown exception";
  }
}

asio::awaitable<uint16_t> onMessage(std::shared_ptr<Session> session) {
  auto& conn = *session->conn;
  for (;;) {
    auto message = co_await conn.ReadMessage();
    if (!message) {
      log::Errorf("Error reading message: {}", message.error().message);
      co_return kCloseNormal;
    }
    if (message->type == wsproto::MessageType::Binary) continue;
    if (log::Enabled(log::Level::Debug)) log::Debug("<< Received message: " + maskCredentials(message->data));

    utils::AuthData authData = utils::GetPayload(message->data);
    message->data.clear();
    auto token = utils::GetToken(authData.Auth);
    if (!token) {
      log::Errorf("Error reading token: {}", token.error().message);
      (void)co_await conn.WriteText("Challenge");
      co_return kClosePolicyViolation;
    }
    auto claims = utils::Decode(*token);
    if (!claims) {
      log::Errorf("Error decoding token: {}", claims.error().message);
      (void)co_await conn.WriteText("Challenge");
      co_return kClosePolicyViolation;
    }
    if (claims->Roles.empty()) {
      log::Error("Error decoding token: token has no role");
      (void)co_await conn.WriteText("Challenge");
      co_return kClosePolicyViolation;
    }
    auto registerChannel =
        co_await services::GetActiveCallsFilter(authData.Auth, claims->Roles.front(), std::move(authData.Register));
    if (!registerChannel) {
      (void)co_await conn.WriteText("Challenge");
      co_return kClosePolicyViolation;
    }
    co_await sendCurrentStateAndUpdate(session, std::move(*registerChannel));
  }
}

asio::awaitable<void> onClose(std::shared_ptr<Session> session, uint16_t closeCode) {
  log::Infof("Connection closed from {}", session->address);

  // Receive errors from here on are ours: the forwarding tasks end quietly.
  session->cleaningUp = true;
  auto client = redisPool.remove(session->conn);
  if (!client) {
    log::Error("Could not find Redis client for the WebSocket connection.");
  } else if (auto status = client->Close(); !status) {
    log::Errorf("Error closing Redis client: {}", status.error().message);
  }

  co_await closeWithin(session, closeCode, kCloseWriteLimit);
  session->conn->Close();
  session->closeTimer.cancel();
}

asio::awaitable<void> handler(tcp::socket socket) {
  std::shared_ptr<wsproto::Connection> conn;
  std::exception_ptr refused;
  try {
    const wsproto::AcceptOptions options{.handshakeTimeout = config::GetWsHandshakeTimeout(),
                                         .readLimit = uint64_t(config::GetWsReadLimit())};
    auto accepted = co_await wsproto::Accept(std::move(socket), options);
    if (!accepted) {
      wsproto::IsHandshakeTimeout(accepted.error()) ? log::Info(accepted.error().message)
                                                    : log::Plain(accepted.error().message);
      co_return;
    }
    conn = std::move(*accepted);
  } catch (...) {
    // Whatever a request holds, it must not take the process down.
    refused = std::current_exception();
  }
  if (refused) {
    log::Plain(exceptionText(refused));
    co_return;
  }
  auto session = std::make_shared<Session>(std::move(conn));

  uint16_t closeCode = kCloseNormal;
  std::exception_ptr failure;
  try {
    log::Infof("Connection received from {}", session->address);
    (void)co_await session->conn->WriteText("Challenge");
    closeCode = co_await onMessage(session);
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) {
    log::Errorf("Connection from {} failed: {}", session->address, exceptionText(failure));
    closeCode = kCloseInternalError;
  }
  co_await onClose(session, closeCode);
}

// Connections are spread round-robin over single-threaded I/O contexts: one connection's socket,
// tasks, timers and Redis client all live on one of them, so they need no strand and threads do
// not contend for one scheduler.
class WorkerPool {
 public:
  explicit WorkerPool(unsigned n) {
    contexts_.reserve(n);
    for (unsigned i = 0; i < n; ++i) {
      contexts_.push_back(std::make_unique<asio::io_context>(1));
      guards_.emplace_back(contexts_.back()->get_executor());
    }
  }
  asio::io_context& next() { return *contexts_[next_++ % contexts_.size()]; }
  void start() {
    for (auto& ctx : contexts_) {
      threads_.emplace_back([c = ctx.get()] {
        c->run();
        log::Fatal("websocket worker stopped");
      });
    }
  }

 private:
  std::vector<std::unique_ptr<asio::io_context>> contexts_;
  std::vector<asio::executor_work_guard<asio::io_context::executor_type>> guards_;
  std::vector<std::thread> threads_;
  size_t next_ = 0;
};

asio::awaitable<void> acceptLoop(tcp::acceptor acceptor, WorkerPool& workers) {
  auto executor = acceptor.get_executor();
  auto backoff = std::chrono::milliseconds(5);
  for (;;) {
    asio::io_context& worker = workers.next();
    auto [ec, socket] = co_await acceptor.async_accept(worker, kTuple);
    if (ec) {
      if (!temporary(ec)) log::Fatal(fmt::format("accept tcp: {}", ec.message()));
      asio::steady_timer pause(executor, backoff);
      co_await pause.async_wait(kTuple);
      backoff = std::min(backoff * 2, std::chrono::milliseconds(1000));
      continue;
    }
    backoff = std::chrono::milliseconds(5);
    // Frames go out as they are written; batching is done above, not by Nagle's delay.
    error_code ignored;
    socket.set_option(tcp::no_delay(true), ignored);
    asio::co_spawn(worker, handler(std::move(socket)), [](std::exception_ptr e) {
      if (e) log::Errorf("Connection task failed: {}", exceptionText(e));
    });
  }
}

}  // namespace

asio::awaitable<void> closeWithin(std::shared_ptr<Session> session, uint16_t code,
                                  std::chrono::steady_clock::duration wait) {
  session->closeTimer.expires_after(wait);
  session->closeTimer.async_wait([session](const error_code& ec) {
    if (!ec) session->conn->Close();
  });
  co_await session->conn->WriteClose(code);
}

void OnWorkerStart(asio::io_context& ioc, unsigned threads) {
  std::string address = config::GetWsListenAddress();
  log::Infof("Initializing websocket server on {}...", address);
  auto acceptor = listen(ioc, address);
  if (!acceptor) log::Fatal(acceptor.error().message);

  // Never destroyed: its threads run until the process ends.
  auto* workers = new WorkerPool(threads == 0 ? 1 : threads);
  workers->start();
  asio::co_spawn(ioc, acceptLoop(std::move(*acceptor), *workers), [](std::exception_ptr e) {
    if (e) log::Fatal(exceptionText(e));
  });

  ioc.run();
  log::Fatal("websocket server stopped");
}

}  // namespace realtime::websocket
