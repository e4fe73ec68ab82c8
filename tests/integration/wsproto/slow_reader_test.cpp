// A client that reads slowly and pings often while several tasks stream messages to it: the
// replies to its pings join gathered writes that take longer than their one second. The client
// must get every message whole and then the close frame; the stream must never stop mid-frame.
#include <gtest/gtest.h>
#include <poll.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/socket_base.hpp>
#include <boost/asio/write.hpp>
#include <chrono>
#include <cstdio>
#include <map>
#include <optional>
#include <random>
#include <string>

#include "tests/integration/wsproto/echo_server.hpp"
#include "tests/integration/wsproto/raw_client.hpp"

namespace realtime::wsproto::testing {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// Reads 4 KB every 50 ms through a small receive buffer and sends a ping every 20-200 ms.
class SlowPingingClient {
 public:
  explicit SlowPingingClient(unsigned short port) : socket_(ioc_) {
    socket_.open(tcp::v4());
    socket_.set_option(asio::socket_base::receive_buffer_size(8192));
    socket_.connect({asio::ip::make_address("127.0.0.1"), port});
  }

  // The 101 answer, read whole before any frame is sent.
  std::string Upgrade() {
    Send(kUpgradeRequest);
    std::size_t end;
    while ((end = buf_.find("\r\n\r\n")) == std::string::npos) {
      char chunk[4096];
      boost::system::error_code ec;
      const std::size_t n = socket_.read_some(asio::buffer(chunk), ec);
      if (ec) return "read: " + ec.message();
      buf_.append(chunk, n);
    }
    std::string head = buf_.substr(0, end);
    buf_.erase(0, end + 4);
    return head;
  }

  void Send(std::string_view bytes) { asio::write(socket_, asio::buffer(bytes.data(), bytes.size())); }

  // Drives the connection until the server's close frame, `silence` without a byte, or `bound`.
  // Returns what went wrong, or nothing.
  std::optional<std::string> Run(int writers, int each, Clock::duration silence, Clock::duration bound) {
    std::mt19937 rng(7);
    std::uniform_int_distribution<int> pingGap(20, 200);
    const auto start = Clock::now();
    auto lastByte = start;
    auto nextPing = start;
    int pings = 0;
    for (;;) {
      const auto now = Clock::now();
      if (now - start > bound) return "no close frame within the bound; " + progress();
      if (now - lastByte > silence) return "silence; " + progress();
      if (now >= nextPing) {
        Send(ClientFrame(9, "p" + std::to_string(pings++)));
        nextPing = now + std::chrono::milliseconds(pingGap(rng));
      }
      pollfd p{socket_.native_handle(), POLLIN, 0};
      if (::poll(&p, 1, 50) > 0) {
        char chunk[4096];
        boost::system::error_code ec;
        const std::size_t n = socket_.read_some(asio::buffer(chunk), ec);
        if (ec) return "read: " + ec.message() + "; " + progress();
        buf_.append(chunk, n);
        lastByte = Clock::now();
        if (auto fault = consume(writers, each)) return fault;
        if (closed_) {
          for (int k = 0; k < writers; ++k) {
            if (next_[k] != each) return "close before every message; " + progress();
          }
          return std::nullopt;
        }
      }
      std::this_thread::sleep_for(50ms);
    }
  }

  int pongs() const { return pongs_; }

 private:
  // Takes the whole frames off the front of the buffer.
  std::optional<std::string> consume(int writers, int each) {
    for (;;) {
      if (buf_.size() < 2) return std::nullopt;
      const auto b0 = uint8_t(buf_[0]), b1 = uint8_t(buf_[1]);
      std::size_t pos = 2;
      uint64_t len = b1 & 0x7f;
      if (b1 & 0x80) return "masked server frame";
      if (len >= 126) {
        const std::size_t n = len == 126 ? 2 : 8;
        if (buf_.size() < 2 + n) return std::nullopt;
        len = 0;
        for (std::size_t i = 0; i < n; ++i) len = (len << 8) | uint8_t(buf_[2 + i]);
        pos += n;
      }
      if (buf_.size() < pos + len) return std::nullopt;
      const std::string payload = buf_.substr(pos, len);
      buf_.erase(0, pos + len);
      const int opcode = b0 & 0x0f;
      if (b0 != (0x80 | opcode)) return "frame without FIN or with reserved bits: " + std::to_string(b0);
      if (opcode == 10) {
        ++pongs_;
      } else if (opcode == 8) {
        closed_ = true;
        return std::nullopt;
      } else if (opcode == 1) {
        const auto colon = payload.find(':');
        const auto second = payload.find(':', colon + 1);
        if (colon == std::string::npos || second == std::string::npos || payload.size() != 100) {
          return "not one of the messages: " + payload.substr(0, 40);
        }
        const int k = std::stoi(payload.substr(0, colon));
        const int i = std::stoi(payload.substr(colon + 1, second - colon - 1));
        if (k < 0 || k >= writers || i != next_[k]) return "out of order: " + payload.substr(0, second);
        if (++next_[k] > each) return "too many messages";
      } else {
        return "unexpected opcode " + std::to_string(opcode);
      }
    }
  }

  std::string progress() const {
    std::string s = "messages per writer:";
    for (const auto& [k, n] : next_) s.append(" ").append(std::to_string(n));
    return s + ", pongs " + std::to_string(pongs_) + ", " + std::to_string(buf_.size()) +
           " bytes of a cut frame";
  }

  asio::io_context ioc_;
  tcp::socket socket_;
  std::string buf_;
  std::map<int, int> next_;
  int pongs_ = 0;
  bool closed_ = false;
};

TEST(SlowReaderTest, PingingClientGetsEveryMessageWholeThenTheClose) {
  // Four tasks keep about 100 KB queued, so one gathered write takes over a second to drain at
  // 80 KB/s and the pongs in it outlive their time limit. Small socket buffers on both sides make
  // the writes wait for the client soon.
  constexpr int kWriters = 4, kEach = 1000, kBatch = 250;
  EchoServer server({}, 16384);
  SlowPingingClient client(server.port());
  ASSERT_EQ(client.Upgrade().rfind("HTTP/1.1 101 ", 0), 0u);
  client.Send(ClientFrame(
      1, "events " + std::to_string(kWriters) + " " + std::to_string(kEach) + " " + std::to_string(kBatch)));
  EXPECT_EQ(client.Run(kWriters, kEach, 4s, 60s), std::nullopt);
  EXPECT_GT(client.pongs(), 0);
}

TEST(SlowReaderTest, PingingPythonClientGetsEveryMessageThenTheClose) {
  // The same with python3-websockets reading about as slowly.
  EchoServer server({}, 16384);
  const std::string cmd = "timeout 60 /usr/bin/python3 " WS_SLOW_CLIENT_SCRIPT " " +
                          std::to_string(server.port()) + " 4 1000 250 2>&1";
  std::string out;
  FILE* p = popen(cmd.c_str(), "r");
  ASSERT_TRUE(p);
  char buf[4096];
  while (std::size_t n = fread(buf, 1, sizeof buf, p)) out.append(buf, n);
  pclose(p);
  EXPECT_EQ(out, "OK\n");
}

}  // namespace
}  // namespace realtime::wsproto::testing
