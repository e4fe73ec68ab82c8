// Keep-alive on accepted sockets: a peer that vanishes without a FIN is noticed although nothing
// is written to it. Runs in a network namespace of its own, whose loopback the test takes down.
#include <gtest/gtest.h>
#include <sched.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <string>
#include <thread>

#include "tests/integration/wsproto/echo_server.hpp"
#include "tests/integration/wsproto/raw_client.hpp"

namespace realtime::wsproto::testing {
namespace {

using namespace std::chrono_literals;

std::string run(const std::string& cmd) {
  std::string out;
  FILE* p = popen((cmd + " 2>&1").c_str(), "r");
  if (!p) return "popen failed";
  char buf[4096];
  while (std::size_t n = fread(buf, 1, sizeof buf, p)) out.append(buf, n);
  pclose(p);
  return out;
}

// Runs `body` on a thread that has a network namespace of its own (sockets keep the namespace
// they were made in; commands started from that thread run in it too). Returns a reason to
// skip, or nothing.
template <class Body>
std::string inOwnNetwork(Body body) {
  std::string skip;
  std::thread t([&] {
    if (unshare(CLONE_NEWNET) != 0) {
      skip = std::string("no network namespace: ") + std::strerror(errno);
      return;
    }
    if (std::system("ip link set lo up") != 0) {
      skip = "cannot bring up loopback";
      return;
    }
    body();
  });
  t.join();
  return skip;
}

TEST(KeepAliveTest, OnByDefaultWithFifteenSeconds) {
  const std::string skip = inOwnNetwork([] {
    EchoServer server;
    RawClient client(server.port());
    client.Upgrade();
    const std::string ss =
        run("ss -tnoH state established '( sport = :" + std::to_string(server.port()) + " )'");
    EXPECT_NE(ss.find("timer:(keepalive,1"), std::string::npos) << ss;  // 15s or 14s left
  });
  if (!skip.empty()) GTEST_SKIP() << skip;
}

TEST(KeepAliveTest, PeerGoneWithoutFinEndsReading) {
  const std::string skip = inOwnNetwork([] {
    EchoServer server(AcceptOptions{.keepAlive = {.idle = 1s, .interval = 1s, .count = 2}});
    RawClient client(server.port());
    client.Upgrade();
    client.Send(ClientFrame(1, "hello"));
    auto f = client.ReadFrame();
    ASSERT_TRUE(f);
    EXPECT_EQ(f->payload, "hello");
    // Unacknowledged data would leave the dead peer to the retransmission timer (minutes), which
    // keep-alive does not shorten: wait until the client has acknowledged the echo.
    const std::string query =
        "ss -tnH state established '( sport = :" + std::to_string(server.port()) + " )'";
    auto sendQueue = [&] {
      std::istringstream in(run(query));
      long recvQ = -1, sendQ = -1;
      in >> recvQ >> sendQ;
      return sendQ;
    };
    for (int i = 0; i < 100 && sendQueue() != 0; ++i) std::this_thread::sleep_for(20ms);
    ASSERT_EQ(sendQueue(), 0);
    // From now on nothing reaches the client and nothing comes back: no FIN, no reset.
    ASSERT_EQ(std::system("ip link set lo down"), 0);
    auto rec = server.NextRecord(20s);
    ASSERT_TRUE(rec) << "the server did not notice the peer was gone";
    EXPECT_EQ(rec->readError, "read: Connection timed out");
  });
  if (!skip.empty()) GTEST_SKIP() << skip;
}

}  // namespace
}  // namespace realtime::wsproto::testing
