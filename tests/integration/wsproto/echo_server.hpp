#pragma once
// A small WebSocket server for the tests: accepts on 127.0.0.1, runs the handshake, echoes text
// messages and records how each connection ended. A few text commands make it send on its own:
//   "burst K N"  K coroutines each send N messages "k:i" concurrently
//   "close C"    sends a close frame with code C
//   "big N"      sends one text message of N bytes, from a task of its own
//   "limit N"    sets the read limit to N bytes, answers "limit set"
//   "events K N B"  K tasks each send N messages "k:i:" padded to 100 bytes, in batches of B
//                through WriteTexts (as forwarding tasks do); then a close frame 1000
//   "shared N"   N times: a block of two frames framed once ("sh:i" and 3000+i bytes of 'z')
//                through WriteShared, then "own:i" through WriteText; once every block is
//                reported written, "shared written N" (or the first failure's text)
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "lib/wsproto/connection.hpp"

namespace realtime::wsproto::testing {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

struct ConnectionRecord {
  std::string acceptError;  // empty when the upgrade succeeded
  std::string readError;
  Error acceptFailure;  // the whole errors, kind and code with the texts above
  Error readFailure;
  std::string remoteAddress;
  std::vector<Message> messages;
};

class EchoServer {
 public:
  // `sendBuffer` sets SO_SNDBUF on accepted sockets, so that a slow client backs writes up soon.
  explicit EchoServer(AcceptOptions options = {}, int sendBuffer = 0)
      : options_(options),
        sendBuffer_(sendBuffer),
        acceptor_(ioc_, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {
    asio::co_spawn(ioc_, acceptLoop(), asio::detached);
    for (int i = 0; i < 2; ++i) threads_.emplace_back([this] { ioc_.run(); });
  }
  // Ends every connection and lets the I/O context run dry, so that no coroutine is left for
  // the context's destruction (Asio destroys abandoned coroutines through a post, which a
  // context being torn down can lose).
  ~EchoServer() {
    asio::post(acceptor_.get_executor(), [this] { acceptor_.close(); });
    {
      std::lock_guard lock(mu_);
      for (auto& weak : live_) {
        if (auto conn = weak.lock()) asio::post(conn->get_executor(), [conn] { conn->Close(); });
      }
    }
    for (int i = 0; i < 500 && !ioc_.stopped(); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ioc_.stop();
    for (auto& t : threads_) t.join();
  }

  unsigned short port() const { return acceptor_.local_endpoint().port(); }

  // The next connection that has ended (in the order they ended), or nothing after `timeout`.
  std::optional<ConnectionRecord> NextRecord(std::chrono::seconds timeout = std::chrono::seconds(10)) {
    std::unique_lock lock(mu_);
    if (!cv_.wait_for(lock, timeout, [this] { return !records_.empty(); })) return std::nullopt;
    ConnectionRecord r = std::move(records_.front());
    records_.pop_front();
    return r;
  }

 private:
  asio::awaitable<void> acceptLoop() {
    for (;;) {
      tcp::socket socket(asio::make_strand(ioc_));
      auto [ec] = co_await acceptor_.async_accept(socket, asio::as_tuple(asio::use_awaitable));
      if (ec) co_return;
      if (sendBuffer_ > 0) socket.set_option(asio::socket_base::send_buffer_size(sendBuffer_), ec);
      const auto ex = socket.get_executor();
      asio::co_spawn(ex, serve(std::move(socket)), asio::detached);
    }
  }

  asio::awaitable<void> serve(tcp::socket socket) {
    ConnectionRecord rec;
    auto accepted = co_await Accept(std::move(socket), options_);
    if (!accepted) {
      rec.acceptError = accepted.error().message;
      rec.acceptFailure = accepted.error();
      push(std::move(rec));
      co_return;
    }
    auto conn = *accepted;
    {
      std::lock_guard lock(mu_);
      live_.push_back(conn);
    }
    rec.remoteAddress = conn->RemoteAddress();
    for (;;) {
      auto msg = co_await conn->ReadMessage();
      if (!msg) {
        rec.readError = msg.error().message;
        rec.readFailure = msg.error();
        break;
      }
      rec.messages.push_back(*msg);
      if (msg->type != MessageType::Text) continue;
      co_await command(conn, msg->data);
    }
    conn->Close();
    push(std::move(rec));
  }

  static asio::awaitable<void> sendMany(std::shared_ptr<Connection> conn, int k, int n) {
    for (int i = 0; i < n; ++i) {
      // Uneven sizes so that some frames need the 16-bit length and some go out uncoalesced.
      std::string body = std::to_string(k) + ":" + std::to_string(i) + ":";
      body.append(std::size_t((i * 37 + k * 101) % 5000), 'x');
      (void)co_await conn->WriteText(std::move(body));
    }
  }

  // The last of the K tasks to finish sends the close frame.
  static asio::awaitable<void> sendEvents(std::shared_ptr<Connection> conn, int k, int n, int batch,
                                          std::shared_ptr<int> running) {
    for (int i = 0; i < n; i += batch) {
      std::vector<std::string> messages;
      for (int j = i; j < std::min(n, i + batch); ++j) {
        std::string body = std::to_string(k) + ":" + std::to_string(j) + ":";
        body.resize(100, 'e');
        messages.push_back(std::move(body));
      }
      if (!co_await conn->WriteTexts(std::move(messages))) break;
    }
    if (--*running == 0) co_await conn->WriteClose(1000);
  }

  asio::awaitable<void> command(std::shared_ptr<Connection> conn, const std::string& text) {
    std::istringstream in(text);
    std::string verb;
    in >> verb;
    if (verb == "burst") {
      int k = 0, n = 0;
      in >> k >> n;
      for (int i = 0; i < k; ++i) asio::co_spawn(conn->get_executor(), sendMany(conn, i, n), asio::detached);
    } else if (verb == "events") {
      int k = 0, n = 0, batch = 1;
      in >> k >> n >> batch;
      auto running = std::make_shared<int>(k);
      for (int i = 0; i < k; ++i) {
        asio::co_spawn(conn->get_executor(), sendEvents(conn, i, n, batch, running), asio::detached);
      }
    } else if (verb == "shared") {
      int n = 0;
      in >> n;
      struct Tally {
        int left;
        std::string failure;
      };
      auto tally = std::make_shared<Tally>(Tally{n, {}});
      for (int i = 0; i < n; ++i) {
        auto block = std::make_shared<std::string>();
        AppendTextFrame(*block, "sh:" + std::to_string(i));
        AppendTextFrame(*block, std::string(std::size_t(3000 + i), 'z'));
        conn->WriteShared({block}, [conn, tally, n](Status st) {
          if (!st && tally->failure.empty()) tally->failure = st.error().message;
          if (--tally->left > 0) return;
          asio::co_spawn(
              conn->get_executor(),
              [conn, text = tally->failure.empty() ? "shared written " + std::to_string(n) : tally->failure]()
                  -> asio::awaitable<void> { (void)co_await conn->WriteText(text); },
              asio::detached);
        });
        (void)co_await conn->WriteText("own:" + std::to_string(i));
      }
    } else if (verb == "limit") {
      uint64_t n = 0;
      in >> n;
      conn->SetReadLimit(n);
      (void)co_await conn->WriteText("limit set");
    } else if (verb == "close") {
      int code = 0;
      in >> code;
      co_await conn->WriteClose(uint16_t(code));
    } else if (verb == "big") {
      // Written from a task of its own, as a forwarding task would: reading goes on meanwhile.
      std::size_t n = 0;
      in >> n;
      asio::co_spawn(
          conn->get_executor(),
          [conn, n]() -> asio::awaitable<void> { (void)co_await conn->WriteText(std::string(n, 'b')); },
          asio::detached);
    } else {
      (void)co_await conn->WriteText(text);
    }
  }

  void push(ConnectionRecord rec) {
    {
      std::lock_guard lock(mu_);
      records_.push_back(std::move(rec));
    }
    cv_.notify_all();
  }

  AcceptOptions options_;
  int sendBuffer_;
  asio::io_context ioc_;
  tcp::acceptor acceptor_;
  std::vector<std::thread> threads_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<ConnectionRecord> records_;
  std::vector<std::weak_ptr<Connection>> live_;
};

}  // namespace realtime::wsproto::testing
