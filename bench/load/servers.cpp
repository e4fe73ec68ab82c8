// The two small peers of a run: the platform API stub that answers every criteria lookup with
// one pattern, and a trivial WebSocket server that streams events as fast as a socket takes
// them (the load generator's own ceiling).
#include <openssl/evp.h>
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <functional>
#include <iostream>
#include <memory>
#include <thread>

#include "bench/load/load.hpp"

namespace bench {

using asio::awaitable;
namespace {
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);
}  // namespace

std::string acceptKey(std::string_view key) {
  std::string in = std::string(key) + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(in.data(), in.size(), md, &len, EVP_sha1(), nullptr);
  return base64(md, len, false);
}

int serve(const Args& args, Handler handler,
          const std::function<void(std::vector<asio::io_context*>&)>& onStart) {
  const unsigned threads = std::max(1u, unsigned(args.num("threads", 2)));
  std::vector<std::unique_ptr<asio::io_context>> ctxs;
  for (unsigned i = 0; i < threads; ++i) ctxs.push_back(std::make_unique<asio::io_context>(1));
  std::vector<asio::executor_work_guard<asio::io_context::executor_type>> guards;
  for (auto& c : ctxs) guards.emplace_back(c->get_executor());
  asio::io_context& ioc = *ctxs[0];
  tcp::acceptor acc(ioc, tcp::endpoint(asio::ip::make_address(args.str("host", "127.0.0.1")),
                                       static_cast<unsigned short>(args.num("port", 0))));
  acc.listen(4096);
  std::cout << "listening " << acc.local_endpoint().port() << std::endl;
  size_t next = 0;
  auto loop = [&]() -> awaitable<void> {
    for (;;) {
      auto [ec, s] = co_await acc.async_accept(kTuple);
      if (ec) continue;
      asio::io_context& target = *ctxs[next++ % ctxs.size()];
      boost::system::error_code ignored;
      tcp::socket moved(target);
      moved.assign(tcp::v4(), s.release(), ignored);
      moved.set_option(tcp::no_delay(true), ignored);
      asio::co_spawn(target, handler(std::move(moved), args), asio::detached);
    }
  };
  asio::co_spawn(ioc, loop(), asio::detached);
  if (onStart) {
    std::vector<asio::io_context*> all;
    for (auto& c : ctxs) all.push_back(c.get());
    onStart(all);
  }
  std::vector<std::thread> pool;
  for (unsigned i = 1; i < threads; ++i) pool.emplace_back([c = ctxs[i].get()] { c->run(); });
  ioc.run();
  return 0;
}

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

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"  // as for blastConn below
// The server's side of the client's greeting: the upgrade, "Challenge", and one client frame
// (the credentials message), read and dropped; the bytes after it stay in `buf`.
awaitable<bool> greet(tcp::socket& s, std::string& buf) {
  size_t head = co_await readHead(s, buf);
  if (head == 0) co_return false;
  std::string_view req(buf.data(), head);
  const std::string_view name = "Sec-WebSocket-Key: ";
  size_t k = req.find(name);
  if (k == std::string_view::npos) co_return false;
  size_t e = req.find("\r\n", k);
  std::string out =
      "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
      "Sec-WebSocket-Accept: " +
      acceptKey(req.substr(k + name.size(), e - k - name.size())) + "\r\n\r\n";
  buf.erase(0, head);
  appendServerFrame(out, 1, "Challenge");
  if (auto [ec, n] = co_await asio::async_write(s, asio::buffer(out), kTuple); ec) co_return false;
  for (;;) {
    int opcode = 0;
    std::string_view payload;
    size_t need = 0;
    if (size_t took = parseFrame(buf.data(), buf.size(), opcode, payload, need); took > 0) {
      buf.erase(0, took);
      co_return true;
    }
    char tmp[4096];
    auto [ec, n] = co_await s.async_read_some(asio::buffer(tmp), kTuple);
    if (ec) co_return false;
    buf.append(tmp, n);
  }
}
#pragma GCC diagnostic pop

namespace {

awaitable<void> apiConn(tcp::socket s, const Args& args) {
  const std::string body = "{\"criteria\":\"" + args.str("criteria", "trunks:*") + "\"}";
  const std::string answer =
      "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
      "\r\n\r\n" + body;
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

// g++ 12 pairs Asio's frame operator new (aligned_alloc inside) with the class's own operator
// delete (free inside) as a mismatch once both are inlined into a coroutine's ramp at -O3: a
// false positive (the pair matches: both go through Asio's recycling allocator), so only this
// function and the API load's client below are exempt.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
awaitable<void> blastConn(tcp::socket s, const Args& args) {
  if (long sndbuf = args.num("sndbuf", 0); sndbuf > 0) {
    s.set_option(asio::socket_base::send_buffer_size(int(sndbuf)));
  }
  std::string buf;
  if (!co_await greet(s, buf)) co_return;
  std::string out;
  const size_t size = size_t(args.num("size", 300));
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

// One keep-alive connection of the API load: a lookup like the service's, then its answer.
awaitable<void> apiClient(tcp::endpoint ep, std::string request, std::atomic<uint64_t>& done,
                          std::atomic<bool>& stop, std::atomic<uint64_t>& errors) {
  tcp::socket s(co_await asio::this_coro::executor);
  if (auto [ec] = co_await s.async_connect(ep, kTuple); ec) {
    errors.fetch_add(1, std::memory_order_relaxed);
    co_return;
  }
  s.set_option(tcp::no_delay(true));
  std::string buf;
  char tmp[4096];
  while (!stop.load(std::memory_order_relaxed)) {
    if (auto [ec, n] = co_await asio::async_write(s, asio::buffer(request), kTuple); ec) break;
    size_t total = 0;
    for (;;) {
      size_t head = buf.find("\r\n\r\n");
      if (head != std::string::npos) {
        size_t cl = buf.find("Content-Length: ");
        if (cl != std::string::npos && cl < head) {
          total = head + 4 + size_t(std::stoul(buf.substr(cl + 16, 12)));
          if (buf.size() >= total) break;
        }
      }
      auto [ec, n] = co_await s.async_read_some(asio::buffer(tmp), kTuple);
      if (ec) {
        errors.fetch_add(1, std::memory_order_relaxed);
        co_return;
      }
      buf.append(tmp, n);
    }
    buf.erase(0, total);
    done.fetch_add(1, std::memory_order_relaxed);
  }
}
#pragma GCC diagnostic pop

}  // namespace

// The API stub's own rate: --conns keep-alive connections, each sending the service's lookup
// (path, query, bearer token) and waiting for its answer, for --secs seconds.
int runApiLoad(const Args& args) {
  const unsigned threads = std::max(1u, unsigned(args.num("threads", 4)));
  const long conns = args.num("conns", 64);
  const double secs = args.real("secs", 3);
  tcp::endpoint ep(asio::ip::make_address(args.str("host", "127.0.0.1")),
                   static_cast<unsigned short>(args.num("port", 0)));
  std::string token;
  if (!args.str("token-file").empty()) {
    std::ifstream in(args.str("token-file"));
    std::getline(in, token);
  }
  const std::string request =
      "GET /my/active_calls/realtime_filter? HTTP/1.1\r\nHost: " + ep.address().to_string() + ":" +
      std::to_string(ep.port()) + "\r\nAccept: */*\r\nAccept-Encoding: gzip\r\nAuthorization: Bearer " +
      token + "\r\n\r\n";
  std::atomic<uint64_t> done{0}, errors{0};
  std::atomic<bool> stop{false};
  std::vector<std::unique_ptr<asio::io_context>> ctxs;
  for (unsigned i = 0; i < threads; ++i) ctxs.push_back(std::make_unique<asio::io_context>(1));
  for (long i = 0; i < conns; ++i) {
    asio::co_spawn(*ctxs[size_t(i) % threads], apiClient(ep, request, done, stop, errors), asio::detached);
  }
  std::vector<std::thread> pool;
  for (auto& c : ctxs) pool.emplace_back([c = c.get()] { c->run(); });
  std::this_thread::sleep_for(std::chrono::milliseconds(500));  // connections open, caches warm
  const uint64_t d0 = done.load();
  const auto a = std::chrono::steady_clock::now();
  std::this_thread::sleep_for(std::chrono::duration<double>(secs));
  const uint64_t d1 = done.load();
  const auto b = std::chrono::steady_clock::now();
  stop = true;
  const double s = std::chrono::duration<double>(b - a).count();
  std::printf("api_conns %ld\napi_requests_per_s %.6g\napi_errors %llu\n", conns, double(d1 - d0) / s,
              static_cast<unsigned long long>(errors.load()));
  std::fflush(stdout);
  _exit(0);
}

int runApiStub(const Args& args) { return serve(args, apiConn); }
int runBlaster(const Args& args) { return serve(args, blastConn); }

}  // namespace bench
