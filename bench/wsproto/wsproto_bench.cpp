// Server-to-client text frames over loopback: what the write queue's gathered writes buy.
// Each case sends kMessages frames of kPayload bytes to a client thread that drains them.
//   OneWriterPerFrame  one coroutine awaits each WriteText: one write per frame (the floor of
//                      the queue's own cost, and what a single forwarding task gets)
//   ConcurrentWriters  8 coroutines write at once: frames queue up and go out gathered
//   WriteTextsBatch    batches of 64 messages through WriteTexts
//   RawAsyncWrite      plain asio::async_write of each prebuilt frame, no queue at all
#include <benchmark/benchmark.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <string>
#include <thread>
#include <vector>

#include "lib/wsproto/connection.hpp"
#include "lib/wsproto/frame.hpp"

namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using namespace realtime::wsproto;

constexpr int kMessages = 51200;  // a multiple of every writer count and batch size below
constexpr std::size_t kPayload = 200;
constexpr std::size_t kFrameSize = kPayload + 4;  // 16-bit length header

struct Loopback {
  asio::io_context ioc;
  asio::io_context clientIoc;
  tcp::socket client{clientIoc};
  std::shared_ptr<Connection> conn;

  Loopback() {
    tcp::acceptor acceptor(ioc, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    client.connect(acceptor.local_endpoint());
    tcp::socket server(asio::make_strand(ioc));
    acceptor.accept(server);
    const std::string request =
        "GET / HTTP/1.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Version: 13\r\n"
        "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n\r\n";
    asio::write(client, asio::buffer(request));
    asio::co_spawn(
        server.get_executor(),
        [this, s = std::move(server)]() mutable -> asio::awaitable<void> {
          auto r = co_await Accept(std::move(s));
          if (r) conn = *r;
        },
        asio::detached);
    ioc.run();
    ioc.restart();
    std::string head(129, '\0');  // the exact 101 answer's length
    asio::read(client, asio::buffer(head));
  }

  // Runs `produce` on the connection's strand while a thread drains `bytes` from the client.
  template <class Produce>
  void run(std::size_t bytes, Produce produce) {
    std::thread drain([this, bytes] {
      std::vector<char> buf(1 << 20);
      std::size_t got = 0;
      while (got < bytes) got += client.read_some(asio::buffer(buf));
    });
    produce();
    ioc.run();
    ioc.restart();
    drain.join();
  }
};

asio::awaitable<void> writeEach(std::shared_ptr<Connection> conn, int n) {
  for (int i = 0; i < n; ++i) (void)co_await conn->WriteText(std::string(kPayload, 'm'));
}

void OneWriterPerFrame(benchmark::State& state) {
  Loopback lb;
  for (auto _ : state) {
    lb.run(kMessages * kFrameSize,
           [&] { asio::co_spawn(lb.conn->get_executor(), writeEach(lb.conn, kMessages), asio::detached); });
  }
  state.SetItemsProcessed(state.iterations() * kMessages);
}

void ConcurrentWriters(benchmark::State& state) {
  Loopback lb;
  const int writers = int(state.range(0));
  const int each = kMessages / writers;
  for (auto _ : state) {
    lb.run(std::size_t(writers * each) * kFrameSize, [&] {
      for (int w = 0; w < writers; ++w) {
        asio::co_spawn(lb.conn->get_executor(), writeEach(lb.conn, each), asio::detached);
      }
    });
  }
  state.SetItemsProcessed(state.iterations() * writers * each);
}

asio::awaitable<void> writeBatches(std::shared_ptr<Connection> conn, int n, int batch) {
  for (int i = 0; i < n; i += batch) {
    std::vector<std::string> messages(std::size_t(batch), std::string(kPayload, 'm'));
    (void)co_await conn->WriteTexts(std::move(messages));
  }
}

void WriteTextsBatch(benchmark::State& state) {
  Loopback lb;
  for (auto _ : state) {
    lb.run(kMessages * kFrameSize, [&] {
      asio::co_spawn(lb.conn->get_executor(), writeBatches(lb.conn, kMessages, 64), asio::detached);
    });
  }
  state.SetItemsProcessed(state.iterations() * kMessages);
}

void RawAsyncWrite(benchmark::State& state) {
  Loopback lb;
  // Reach the connection's socket by writing on a second accepted pair instead: same loopback cost.
  asio::io_context& ioc = lb.ioc;
  tcp::acceptor acceptor(ioc, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  asio::io_context clientIoc;
  tcp::socket client(clientIoc);
  client.connect(acceptor.local_endpoint());
  tcp::socket server(ioc);
  acceptor.accept(server);
  const std::string frame = FrameHeader(Opcode::Text, kPayload) + std::string(kPayload, 'm');
  for (auto _ : state) {
    std::thread drain([&] {
      std::vector<char> buf(1 << 20);
      std::size_t got = 0;
      while (got < kMessages * kFrameSize) got += client.read_some(asio::buffer(buf));
    });
    asio::co_spawn(
        ioc,
        [&]() -> asio::awaitable<void> {
          for (int i = 0; i < kMessages; ++i)
            co_await asio::async_write(server, asio::buffer(frame), asio::use_awaitable);
        },
        asio::detached);
    ioc.run();
    ioc.restart();
    drain.join();
  }
  state.SetItemsProcessed(state.iterations() * kMessages);
}

BENCHMARK(RawAsyncWrite)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(OneWriterPerFrame)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(ConcurrentWriters)->Arg(2)->Arg(8)->Arg(64)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(WriteTextsBatch)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
