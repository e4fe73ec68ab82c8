// The metrics listener over real loopback sockets: routes and methods, keep-alive, and the limits
// that keep the port from being exhausted (head size, silence, connection count).
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>

#include "lib/net/listener.hpp"
#include "src/metrics/internal.hpp"
#include "src/metrics/metrics.hpp"
#include "src/metrics/readiness.hpp"
#include "tests/integration/metrics/support.hpp"

namespace realtime::metrics {
namespace {

using namespace std::chrono_literals;

using namespace loopback;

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

// One deadline for the whole head, from the accept or from the previous answer: silence, a head
// left unfinished, a kept-alive connection left idle and a head trickled a byte at a time (each
// byte well within the deadline) are all closed once it has passed.
TEST(Server, ClosesSilentAndSlowConnections) {
  ServerLimits limits;
  limits.headTimeout = 300ms;
  Listener listener(limits);
  RawClient silent(listener.port());
  RawClient partial(listener.port());
  partial.Send("GET /live HTTP/1.1\r\nHost: x\r\n");  // never finished
  RawClient idle(listener.port());
  idle.Send(get("/live"));
  EXPECT_EQ(status(idle.ReadAnswer()), 200);
  RawClient trickle(listener.port());
  const auto start = std::chrono::steady_clock::now();
  const std::string head = get("/live", "X-Pad: " + std::string(200, 'a') + "\r\n");
  bool trickleClosed = false;
  for (size_t i = 0; i < head.size() && !trickleClosed; ++i) {
    trickle.Send(head.substr(i, 1));
    trickleClosed = trickle.ClosedWithin(50ms);
  }
  EXPECT_TRUE(trickleClosed);
  EXPECT_TRUE(silent.AtEof());
  EXPECT_TRUE(partial.AtEof());
  EXPECT_TRUE(idle.AtEof());  // kept alive, then idle past the limit
  EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
}

// At the bound a new connection is served and the one that has waited longest for its current
// request is closed: a connection that has just asked again goes to the back.
TEST(Server, AtTheBoundClosesTheConnectionWaitingLongest) {
  ServerLimits limits;
  limits.maxConnections = 2;
  Listener listener(limits);
  RawClient a(listener.port());
  RawClient b(listener.port());
  a.Send(get("/live"));  // both held open (kept alive)
  b.Send(get("/live"));
  EXPECT_EQ(status(a.ReadAnswer()), 200);
  EXPECT_EQ(status(b.ReadAnswer()), 200);
  a.Send(get("/live"));  // a asked last: b has waited longest now
  EXPECT_EQ(status(a.ReadAnswer()), 200);

  RawClient c(listener.port());
  c.Send(get("/live"));
  EXPECT_EQ(status(c.ReadAnswer()), 200);
  EXPECT_TRUE(b.AtEof());
  a.Send(get("/live"));
  EXPECT_EQ(status(a.ReadAnswer()), 200);

  // A new connection that sends nothing still takes its place: c has waited longest since its
  // answer, then a.
  RawClient silent(listener.port());
  EXPECT_TRUE(c.AtEof());
  RawClient d(listener.port());
  d.Send(get("/ready"));
  EXPECT_EQ(status(d.ReadAnswer()), 503);
  EXPECT_TRUE(a.AtEof());
  EXPECT_FALSE(silent.ClosedWithin(100ms));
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
