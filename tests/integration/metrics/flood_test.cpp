// Health checks beside a flood of hostile connections on the metrics listener: idle ones and
// heads trickled a byte at a time, 1,000 at once and reconnected as soon as the server closes them
// (as an attacker would), 1,000 clients sending heads over the size limit again and again, and
// idle ones past the connection bound. /live and /ready must still be answered at once.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "src/metrics/internal.hpp"
#include "src/metrics/metrics.hpp"
#include "tests/integration/metrics/support.hpp"

namespace realtime::metrics {
namespace {

using namespace loopback;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

enum class Kind { Idle, SlowHead, HugeHead };

// `count` connections of one kind, held open by a thread of their own: each one closed by the
// server is opened again (oversized heads after a pause, see below), so the flood goes on while
// the probes run.
class Flood {
 public:
  Flood(unsigned short port, Kind kind, size_t count) : port_(port), kind_(kind), slots_(count) {
    thread_ = std::thread([this] { run(); });
  }
  ~Flood() {
    stop_ = true;
    thread_.join();
    for (auto& s : slots_) closeSlot(s);
  }
  // Connections established now (not closed by the server since).
  size_t open() const { return open_.load(); }
  // Connections the server has closed so far.
  size_t closedByServer() const { return closed_.load(); }

 private:
  struct Slot {
    int fd = -1;
    bool connected = false;
    size_t sent = 0;  // bytes of the head sent
    Clock::time_point reopenAt{};
  };

  static const std::string& head(Kind kind) {
    // A trickled head never ends within the deadline; an oversized one is four times the limit.
    static const std::string slow = "GET /live HTTP/1.1\r\nHost: x\r\nX-Slow: " + std::string(100000, 'a');
    static const std::string huge = "GET /live HTTP/1.1\r\nHost: x\r\nX-Huge: " + std::string(32 * 1024, 'a');
    return kind == Kind::SlowHead ? slow : huge;
  }

  void openSlot(Slot& s) {
    s.fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
    if (s.fd < 0) return;
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port_);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(s.fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 && errno != EINPROGRESS) {
      ::close(s.fd);
      s.fd = -1;
    }
    s.connected = false;
    s.sent = 0;
  }

  void closeSlot(Slot& s) {
    if (s.fd < 0) return;
    ::close(s.fd);
    s.fd = -1;
    if (s.connected) --open_;
    s.connected = false;
  }

  void serverClosed(Slot& s) {
    closeSlot(s);
    ++closed_;
    s.reopenAt = Clock::now() + pause(s);
  }

  // Oversized heads are refused at once, so each client comes back 2.5 s later, the clients
  // spread over that time from the start: a steady 400 new connections a second. Reconnecting at
  // once would measure how many refusals a second the listener's thread manages (on a sanitizer
  // build on a busy machine about a thousand, each head parsed to its 8 KiB limit): a matter for a
  // benchmark.
  static constexpr auto kHugeHeadPause = 2500ms;
  Clock::duration pause(const Slot&) const {
    return kind_ == Kind::HugeHead ? Clock::duration(kHugeHeadPause) : Clock::duration::zero();
  }
  void spreadStarts() {
    if (kind_ != Kind::HugeHead) return;
    const auto start = Clock::now();
    for (size_t i = 0; i < slots_.size(); ++i)
      slots_[i].reopenAt = start + kHugeHeadPause * i / slots_.size();
  }

  // Sends what the kind sends now: an oversized head as fast as it goes, a trickled one a byte.
  void feed(Slot& s, size_t upTo) {
    const std::string& h = head(kind_);
    while (s.sent < std::min(upTo, h.size())) {
      ssize_t n = ::send(s.fd, h.data() + s.sent, std::min(upTo, h.size()) - s.sent, MSG_NOSIGNAL);
      if (n <= 0) return;  // full, or closed: poll tells which
      s.sent += static_cast<size_t>(n);
    }
  }

  void run() {
    spreadStarts();
    std::vector<pollfd> fds(slots_.size());
    auto nextTrickle = Clock::now();
    while (!stop_) {
      const auto now = Clock::now();
      for (auto& s : slots_) {
        if (s.fd < 0 && now >= s.reopenAt) openSlot(s);
      }
      for (size_t i = 0; i < slots_.size(); ++i) {
        fds[i] = {slots_[i].fd, static_cast<short>(slots_[i].connected ? POLLIN : POLLOUT), 0};
        if (slots_[i].connected && kind_ == Kind::HugeHead && slots_[i].sent < head(kind_).size())
          fds[i].events |= POLLOUT;
      }
      ::poll(fds.data(), fds.size(), 20);
      for (size_t i = 0; i < slots_.size(); ++i) {
        Slot& s = slots_[i];
        if (s.fd < 0 || fds[i].revents == 0) continue;
        if (!s.connected) {
          int err = 0;
          socklen_t len = sizeof err;
          ::getsockopt(s.fd, SOL_SOCKET, SO_ERROR, &err, &len);
          if (err != 0 || (fds[i].revents & (POLLERR | POLLHUP))) {
            serverClosed(s);
            continue;
          }
          s.connected = true;
          ++open_;
        }
        if (fds[i].revents & (POLLIN | POLLERR | POLLHUP)) {
          char sink[65536];
          ssize_t n = ::recv(s.fd, sink, sizeof sink, 0);
          if (n == 0 || (n < 0 && errno != EAGAIN)) {
            serverClosed(s);
            continue;
          }
        }
        if (kind_ == Kind::HugeHead) feed(s, SIZE_MAX);
      }
      // A byte on each trickling connection every 300 ms.
      if (kind_ == Kind::SlowHead && Clock::now() >= nextTrickle) {
        for (auto& s : slots_) {
          if (s.connected) feed(s, s.sent + 1);
        }
        nextTrickle += 300ms;
      }
    }
  }

  unsigned short port_;
  Kind kind_;
  std::vector<Slot> slots_;
  std::atomic<bool> stop_{false};
  std::atomic<size_t> open_{0};
  std::atomic<size_t> closed_{0};
  std::thread thread_;
};

struct Probes {
  std::vector<Clock::duration> took;
  size_t answered = 0;  // with the expected status
  Clock::duration median() {
    std::sort(took.begin(), took.end());
    return took.empty() ? Clock::duration::max() : took[took.size() / 2];
  }
  Clock::duration worst() const {
    return took.empty() ? Clock::duration::max() : *std::max_element(took.begin(), took.end());
  }
};

// What a load balancer does: a new connection per check, one request, the answer, closed.
Probes probe(unsigned short port, int rounds) {
  Probes p;
  for (int i = 0; i < rounds; ++i) {
    for (const char* path : {"/live", "/ready"}) {
      const auto start = Clock::now();
      RawClient client(port);
      client.Send(get(path, "Connection: close\r\n"));
      const int got = status(client.ReadAnswer());
      p.took.push_back(Clock::now() - start);
      if (got == 200) ++p.answered;
    }
    std::this_thread::sleep_for(10ms);
  }
  return p;
}

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

struct FloodCase {
  const char* name;
  Kind kind;
  size_t connections;
};

class BesideAFlood : public ::testing::TestWithParam<FloodCase> {};

// The bound is 100 ms for the median probe and 1 s for the slowest. A probe on the quiet listener
// takes well under a millisecond (printed below, with the ratio), so the median bound leaves a
// loaded machine a hundred times that; and a probe that had to wait for a free slot or behind a
// hostile connection would take the head deadline (2 s) or be closed unanswered, which neither
// bound lets through.
TEST_P(BesideAFlood, HealthChecksAreAnsweredAtOnce) {
  const FloodCase& c = GetParam();
  SetReadinessProbe([] { return true; });
  Listener listener;  // the limits of the service: 1,024 connections, 2 s for a head
  constexpr int kRounds = 25;
  Probes quiet = probe(listener.port(), kRounds);
  ASSERT_EQ(quiet.answered, 2u * kRounds);

  Flood flood(listener.port(), c.kind, c.connections);
  // Wait until the flood is at its height: idle and trickling connections all established (past
  // the bound, the server closing the longest waiting ones), oversized heads being answered and
  // closed.
  const size_t bound = ServerLimits{}.maxConnections;
  auto atHeight = [&] {
    if (c.kind == Kind::HugeHead) return flood.closedByServer() >= c.connections;
    if (c.connections > bound) return flood.closedByServer() >= c.connections - bound;
    return flood.open() >= c.connections;
  };
  const auto until = Clock::now() + 10s;
  while (!atHeight() && Clock::now() < until) std::this_thread::sleep_for(10ms);
  ASSERT_TRUE(atHeight()) << flood.open() << " open, " << flood.closedByServer() << " closed by the server";

  Probes loaded = probe(listener.port(), kRounds);
  std::printf(
      "%s: %zu connections; quiet probe median %.3f ms; beside the flood median %.3f ms (%.0fx), "
      "slowest %.3f ms; %zu closed by the server\n",
      c.name, c.connections, ms(quiet.median()), ms(loaded.median()),
      ms(loaded.median()) / std::max(ms(quiet.median()), 0.001), ms(loaded.worst()), flood.closedByServer());
  EXPECT_EQ(loaded.answered, 2u * kRounds);
  EXPECT_LT(loaded.median(), 100ms);
  EXPECT_LT(loaded.worst(), 1s);
  SetReadinessProbe(nullptr);
}

INSTANTIATE_TEST_SUITE_P(Cases, BesideAFlood,
                         ::testing::Values(FloodCase{"Idle", Kind::Idle, 1000},
                                           FloodCase{"SlowHead", Kind::SlowHead, 1000},
                                           FloodCase{"HugeHead", Kind::HugeHead, 1000},
                                           FloodCase{"IdlePastTheBound", Kind::Idle, 1100}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace realtime::metrics
