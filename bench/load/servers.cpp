// The two small peers of a run: the platform API stub that answers every criteria lookup with
// one pattern, and a trivial WebSocket server that streams events as fast as a socket takes
// them (the load generator's own ceiling).
#include <openssl/evp.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <iostream>
#include <thread>

#include "bench/load/load.hpp"

namespace bench {
namespace {

using asio::awaitable;
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

using Handler = awaitable<void> (*)(tcp::socket, const Args&);

int serve(const Args& args, Handler handler) {
  const unsigned threads = unsigned(args.num("threads", 2));
  asio::io_context ioc{int(threads)};
  tcp::acceptor acc(ioc, tcp::endpoint(asio::ip::make_address(args.str("host", "127.0.0.1")),
                                       static_cast<unsigned short>(args.num("port", 0))));
  acc.listen(4096);
  std::cout << "listening " << acc.local_endpoint().port() << std::endl;
  auto loop = [&]() -> awaitable<void> {
    for (;;) {
      auto [ec, s] = co_await acc.async_accept(kTuple);
      if (ec) continue;
      s.set_option(tcp::no_delay(true));
      asio::co_spawn(ioc, handler(std::move(s), args), asio::detached);
    }
  };
  asio::co_spawn(ioc, loop(), asio::detached);
  std::vector<std::thread> pool;
  for (unsigned i = 1; i < threads; ++i) pool.emplace_back([&] { ioc.run(); });
  ioc.run();
  return 0;
}

// Reads until a blank line; returns the head's length including it, or 0 at end of stream.
awaitable<size_t> readHead(tcp::socket& s, std::string& buf) {
  for (;;) {
    size_t pos = buf.find("\r\n\r\n");
    if (pos != std::string::npos) co_return pos + 4;
    char tmp[4096];
    auto [ec, n] = co_await s.async_read_some(asio::buffer(tmp), kTuple);
    if (ec) co_return 0;
    buf.append(tmp, n);
  }
}

awaitable<void> apiConn(tcp::socket s, const Args& args) {
  const std::string body = "{\"criteria\":\"" + args.str("criteria", "trunks:*") + "\"}";
  const std::string answer = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " +
                             std::to_string(body.size()) + "\r\n\r\n" + body;
  std::string buf, out;
  for (;;) {
    size_t head = co_await readHead(s, buf);
    if (head == 0) co_return;
    out.clear();
    // Answer every request already buffered in one write.
    while (head != 0) {
      buf.erase(0, head);
      out += answer;
      size_t pos = buf.find("\r\n\r\n");
      head = pos == std::string::npos ? 0 : pos + 4;
    }
    auto [ec, n] = co_await asio::async_write(s, asio::buffer(out), kTuple);
    if (ec) co_return;
  }
}

std::string acceptKey(std::string_view key) {
  std::string in = std::string(key) + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(in.data(), in.size(), md, &len, EVP_sha1(), nullptr);
  return base64(md, len, false);
}

// g++ 12 pairs Asio's frame operator new (aligned_alloc inside) with the class's own operator
// delete (free inside) as a mismatch once both are inlined into a coroutine's ramp at -O3: a
// false positive (the pair matches: both go through Asio's recycling allocator), so only this
// function is exempt.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
awaitable<void> blastConn(tcp::socket s, const Args& args) {
  if (long sndbuf = args.num("sndbuf", 0); sndbuf > 0) {
    s.set_option(asio::socket_base::send_buffer_size(int(sndbuf)));
  }
  std::string buf;
  size_t head = co_await readHead(s, buf);
  if (head == 0) co_return;
  std::string_view req(buf.data(), head);
  const std::string_view name = "Sec-WebSocket-Key: ";
  size_t k = req.find(name);
  if (k == std::string_view::npos) co_return;
  size_t e = req.find("\r\n", k);
  std::string out = "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                    "Sec-WebSocket-Accept: " +
                    acceptKey(req.substr(k + name.size(), e - k - name.size())) + "\r\n\r\n";
  buf.erase(0, head);
  appendServerFrame(out, 1, "Challenge");
  if (auto [ec, n] = co_await asio::async_write(s, asio::buffer(out), kTuple); ec) co_return;
  // The credentials message: one client frame, read and dropped.
  for (;;) {
    int opcode = 0;
    std::string_view payload;
    size_t need = 0;
    if (parseFrame(buf.data(), buf.size(), opcode, payload, need) > 0) break;
    char tmp[4096];
    auto [ec, n] = co_await s.async_read_some(asio::buffer(tmp), kTuple);
    if (ec) co_return;
    buf.append(tmp, n);
  }
  const size_t size = size_t(args.num("size", 300));
  out.clear();
  appendServerFrame(out, 1, "Subscribing");
  for (long i = 0; i < args.num("snapshot", 10); ++i) appendServerFrame(out, 1, makeEvent("seed", i, size));
  if (auto [ec, n] = co_await asio::async_write(s, asio::buffer(out), kTuple); ec) co_return;
  std::string chunk;
  const std::string ev = makeEvent("1", 1, size);
  while (chunk.size() < 65536) appendServerFrame(chunk, 1, ev);
  for (;;) {
    auto [ec, n] = co_await asio::async_write(s, asio::buffer(chunk), kTuple);
    if (ec) co_return;
  }
}
#pragma GCC diagnostic pop

}  // namespace

int runApiStub(const Args& args) { return serve(args, apiConn); }
int runBlaster(const Args& args) { return serve(args, blastConn); }

}  // namespace bench
