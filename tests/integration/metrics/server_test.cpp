// The metrics listener over real loopback sockets: routes and methods, keep-alive, and the limits
// that keep the port from being exhausted (head size, silence, connection count).
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio/executor_work_guard.hpp>
#include <memory>
#include <string>
#include <thread>

#include "lib/net/listener.hpp"
#include "src/metrics/internal.hpp"
#include "src/metrics/metrics.hpp"
#include "src/metrics/readiness.hpp"

namespace realtime::metrics {
namespace {

using namespace std::chrono_literals;

struct HttpAnswer {
  std::string head;  // status line and headers, with the empty line
  std::string body;
};

// A blocking loopback client for requests as bytes; every wait is bounded (5 s), so a server
// that fails to close or answer shows as a failure, not a hang.
class RawClient {
 public:
  explicit RawClient(unsigned short port) : fd_(::socket(AF_INET, SOCK_STREAM, 0)) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0)
      throw std::runtime_error("connect");
  }
  ~RawClient() { ::close(fd_); }

  void Send(std::string_view bytes) {
    while (!bytes.empty()) {
      ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n <= 0) return;  // the server may have closed already
      bytes.remove_prefix(static_cast<size_t>(n));
    }
  }

  HttpAnswer ReadAnswer() {
    HttpAnswer a;
    size_t end;
    while ((end = buf_.find("\r\n\r\n")) == std::string::npos) {
      if (fill() <= 0) return a;
    }
    a.head = buf_.substr(0, end + 4);
    buf_.erase(0, end + 4);
    size_t length = 0;
    if (auto p = a.head.find("Content-Length: "); p != std::string::npos)
      length = std::stoul(a.head.substr(p + 16));
    while (buf_.size() < length && fill() > 0) {
    }
    a.body = buf_.substr(0, length);
    buf_.erase(0, std::min(length, buf_.size()));
    return a;
  }

  // Only a status line and headers, for the answer to HEAD.
  std::string ReadHeadOnly() {
    size_t end;
    while ((end = buf_.find("\r\n\r\n")) == std::string::npos) {
      if (fill() <= 0) return {};
    }
    std::string head = buf_.substr(0, end + 4);
    buf_.erase(0, end + 4);
    return head;
  }

  // The server ended the connection with nothing more sent (false also when 5 s passed first).
  bool AtEof() { return buf_.empty() && fill() == 0; }

  void ShutdownSend() { ::shutdown(fd_, SHUT_WR); }

 private:
  // Bytes read; 0 at the end of the stream (or a reset); -1 when nothing came within 5 s.
  ssize_t fill() {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, 5000) <= 0) return -1;
    char chunk[65536];
    ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
    if (n < 0) return 0;
    buf_.append(chunk, static_cast<size_t>(n));
    return n;
  }

  int fd_;
  std::string buf_;
};

// The listener on a loopback port of its own, served by one thread.
class Listener {
 public:
  explicit Listener(ServerLimits limits = {}) : guard_(ioc_.get_executor()) {
    auto acceptor = net::Listen(ioc_, "127.0.0.1:0");
    if (!acceptor) throw std::runtime_error(acceptor.error().message);
    port_ = acceptor->local_endpoint().port();
    Serve(std::move(*acceptor), limits);
    thread_ = std::thread([this] {
      threadId_ = std::this_thread::get_id();
      ioc_.run();
    });
  }
  ~Listener() {
    ioc_.stop();
    thread_.join();
  }
  unsigned short port() const { return port_; }
  std::thread::id threadId() const { return threadId_; }

 private:
  boost::asio::io_context ioc_{1};
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> guard_;
  std::thread thread_;
  std::atomic<std::thread::id> threadId_{};
  unsigned short port_ = 0;
};

std::string get(const std::string& path, const std::string& extra = "") {
  return "GET " + path + " HTTP/1.1\r\nHost: localhost\r\n" + extra + "\r\n";
}

int status(const HttpAnswer& a) { return a.head.size() > 12 ? std::stoi(a.head.substr(9, 3)) : 0; }

struct RouteCase {
  const char* name;
  std::string request;
  int status;
  std::string headerPart;  // must be in the head
  std::string bodyPart;    // must be in the body
};

class Routes : public ::testing::TestWithParam<RouteCase> {};

TEST_P(Routes, Answer) {
  Listener listener;
  RawClient client(listener.port());
  client.Send(GetParam().request);
  HttpAnswer a = client.ReadAnswer();
  EXPECT_EQ(status(a), GetParam().status) << a.head;
  EXPECT_NE(a.head.find(GetParam().headerPart), std::string::npos) << a.head;
  EXPECT_NE(a.body.find(GetParam().bodyPart), std::string::npos) << a.body;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, Routes,
    ::testing::Values(
        RouteCase{"Metrics", get("/metrics"), 200, "Content-Type: text/plain; version=0.0.4",
                  "# TYPE realtime_ws_clients gauge\nrealtime_ws_clients "},
        RouteCase{"MetricsWithQuery", get("/metrics?x=1"), 200, "version=0.0.4", "realtime_snapshots_total"},
        RouteCase{"Live", get("/live"), 200, "Content-Length: 5", "live"},
        RouteCase{"NotReadyWithoutProbe", get("/ready"), 503, "Content-Type: text/plain", "not ready"},
        RouteCase{"UnknownPath", get("/metricsx"), 404, "", "not found"},
        RouteCase{"Root", get("/"), 404, "", "not found"},
        RouteCase{"Post", "POST /metrics HTTP/1.1\r\nHost: x\r\nContent-Length: 0\r\n\r\n", 405, "Allow: GET",
                  ""},
        RouteCase{"Delete", "DELETE /live HTTP/1.1\r\nHost: x\r\n\r\n", 405, "Allow: GET", ""},
        RouteCase{"Garbage", "HELLO\r\n\r\n", 400, "Connection: close", ""},
        RouteCase{"RequestBody", "GET /live HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\n\r\nabc", 400, "",
                  ""}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Server, KeepsConnectionsAliveAndClosesWhenAsked) {
  Listener listener;
  RawClient client(listener.port());
  client.Send(get("/live") + get("/metrics"));  // pipelined
  EXPECT_EQ(status(client.ReadAnswer()), 200);
  EXPECT_EQ(status(client.ReadAnswer()), 200);
  client.Send(get("/live", "Connection: close\r\n"));
  EXPECT_EQ(status(client.ReadAnswer()), 200);
  EXPECT_TRUE(client.AtEof());

  RawClient old(listener.port());
  old.Send("GET /live HTTP/1.0\r\n\r\n");
  EXPECT_EQ(status(old.ReadAnswer()), 200);
  EXPECT_TRUE(old.AtEof());
}

// HEAD gets the head of the GET answer, Content-Length included, and no body: the answer to the
// pipelined GET behind it follows at once.
TEST(Server, AnswersHeadWithoutABody) {
  Listener listener;
  for (const std::string path : {"/live", "/ready", "/metrics"}) {
    SCOPED_TRACE(path);
    RawClient client(listener.port());
    client.Send(get(path));
    const HttpAnswer full = client.ReadAnswer();
    client.Send("HEAD " + path + " HTTP/1.1\r\nHost: x\r\n\r\n" + get("/live"));
    HttpAnswer head;
    head.head = client.ReadHeadOnly();
    EXPECT_EQ(status(head), status(full)) << head.head;
    const auto length = [](const std::string& h) {
      return h.substr(h.find("Content-Length: ")).substr(0, 20);
    };
    if (path != "/metrics") {  // a scrape's length varies
      EXPECT_EQ(length(head.head), length(full.head));
    }
    EXPECT_NE(head.head.find("Content-Length: "), std::string::npos);
    const HttpAnswer next = client.ReadAnswer();
    EXPECT_EQ(status(next), 200) << next.head;
    EXPECT_EQ(next.body, "live\n");
  }
}

TEST(Server, ReadinessCallsTheProbeOnTheListenersThread) {
  Listener listener;
  std::atomic<bool> up{false};
  std::atomic<std::thread::id> caller{};
  SetReadinessProbe([&] {
    caller = std::this_thread::get_id();
    return up.load();
  });
  RawClient client(listener.port());
  client.Send(get("/ready"));
  EXPECT_EQ(status(client.ReadAnswer()), 503);
  up = true;
  client.Send(get("/ready"));
  EXPECT_EQ(status(client.ReadAnswer()), 200);
  EXPECT_EQ(caller.load(), listener.threadId());
  up = false;
  client.Send(get("/ready"));
  EXPECT_EQ(status(client.ReadAnswer()), 503);
  SetReadinessProbe(nullptr);
}

// A drain makes the instance not ready whatever the probe says, and only /ready.
TEST(Server, NotReadyWhileDraining) {
  Listener listener;
  SetReadinessProbe([] { return true; });
  RawClient client(listener.port());
  for (bool draining : {false, true, false}) {
    SetDraining(draining);
    client.Send(get("/ready"));
    EXPECT_EQ(status(client.ReadAnswer()), draining ? 503 : 200);
    client.Send(get("/live"));
    EXPECT_EQ(status(client.ReadAnswer()), 200);
  }
  SetReadinessProbe(nullptr);
}

TEST(Server, RefusesAnOversizedHead) {
  ServerLimits limits;
  limits.headLimit = 1024;
  Listener listener(limits);
  RawClient client(listener.port());
  client.Send(get("/live", "X-Pad: " + std::string(2000, 'a') + "\r\n"));
  HttpAnswer a = client.ReadAnswer();
  EXPECT_EQ(status(a), 431) << a.head;
  EXPECT_TRUE(client.AtEof());
  // Just under the limit is served.
  RawClient fits(listener.port());
  fits.Send(get("/live", "X-Pad: " + std::string(900, 'a') + "\r\n"));
  EXPECT_EQ(status(fits.ReadAnswer()), 200);
}

TEST(Server, ClosesSilentAndSlowConnections) {
  ServerLimits limits;
  limits.readTimeout = 300ms;
  Listener listener(limits);
  RawClient silent(listener.port());
  RawClient partial(listener.port());
  partial.Send("GET /live HTTP/1.1\r\nHost: x\r\n");  // never finished
  RawClient idle(listener.port());
  idle.Send(get("/live"));
  EXPECT_EQ(status(idle.ReadAnswer()), 200);
  const auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE(silent.AtEof());
  EXPECT_TRUE(partial.AtEof());
  EXPECT_TRUE(idle.AtEof());  // kept alive, then idle past the limit
  EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
}

TEST(Server, BoundsConnectionsServedAtOnce) {
  ServerLimits limits;
  limits.maxConnections = 2;
  limits.readTimeout = 1500ms;
  Listener listener(limits);
  RawClient a(listener.port());
  RawClient b(listener.port());
  a.Send(get("/live"));  // both held open (kept alive)
  b.Send(get("/live"));
  EXPECT_EQ(status(a.ReadAnswer()), 200);
  EXPECT_EQ(status(b.ReadAnswer()), 200);
  RawClient over(listener.port());
  over.Send(get("/live"));
  EXPECT_TRUE(over.AtEof());
  // One leaves: room for the next.
  a.ShutdownSend();
  EXPECT_TRUE(a.AtEof());
  RawClient next(listener.port());
  next.Send(get("/live"));
  EXPECT_EQ(status(next.ReadAnswer()), 200);
}

TEST(Listen, ReportsWhyItCannotListen) {
  boost::asio::io_context ioc;
  auto taken = net::Listen(ioc, "127.0.0.1:0");
  ASSERT_TRUE(taken);
  const std::string address = "127.0.0.1:" + std::to_string(taken->local_endpoint().port());
  const struct {
    std::string address;
    std::string message;
  } cases[] = {
      {address, "listen tcp " + address + ": bind: Address already in use"},
      {"127.0.0.1", "listen tcp: address 127.0.0.1: missing port in address"},
      {"127.0.0.1:99999", "listen tcp: address 127.0.0.1:99999: invalid port"},
      {"1:2:3", "listen tcp: address 1:2:3: too many colons in address"},
      {"127.0.0.1:nosuchservice", "listen tcp: lookup tcp/nosuchservice: unknown port"},
  };
  for (const auto& c : cases) {
    auto got = net::Listen(ioc, c.address);
    ASSERT_FALSE(got) << c.address;
    EXPECT_EQ(got.error().message, c.message);
  }
  EXPECT_TRUE(net::Listen(ioc, "[::1]:0") || net::Listen(ioc, "localhost:0"));
  // An empty host is every interface.
  auto any = net::Listen(ioc, ":0");
  ASSERT_TRUE(any) << any.error().message;
  EXPECT_TRUE(any->local_endpoint().address().is_unspecified());
}

}  // namespace
}  // namespace realtime::metrics
