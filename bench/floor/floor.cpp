// bench_floor: the least work that fanning Redis events out to WebSocket clients takes on this
// machine, driven by the same load generator as the service.
//   bench_floor --port P --redis-port R [--pattern 'trunks:*'] [--threads T] [--queue-bytes B]
// One PSUBSCRIBE for the process; each read from Redis becomes one buffer holding the frames of
// every event in it, built once and shared by every client; each client gets one write per read
// (what queued behind a write in flight goes out in the next, gathered); the reader has a thread
// beside the --threads workers. No per-client logic, no JSON, no check of the credentials: a
// client gets "Challenge", sends anything, gets "Subscribing" and then every event. --threads
// defaults to the CPUs the process may run on.
#include <sched.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <cstdio>
#include <cstring>
#include <exception>
#include <iostream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bench/load/load.hpp"

namespace bench {
namespace {

using asio::awaitable;
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);
using Block = std::shared_ptr<const std::string>;

struct Client : std::enable_shared_from_this<Client> {
  explicit Client(tcp::socket sock) : s(std::move(sock)) {}
  tcp::socket s;
  std::vector<Block> inFlight, queued;
  std::vector<asio::const_buffer> bufs;
  size_t queuedBytes = 0;
  bool writing = false, dead = false;

  void send(Block b, size_t bound) {
    if (dead) return;
    if (writing) {
      queuedBytes += b->size();
      queued.push_back(std::move(b));
      if (queuedBytes > bound) close();  // too slow a reader: the floor does not buffer without end
      return;
    }
    inFlight.push_back(std::move(b));
    write();
  }
  void write() {
    writing = true;
    bufs.clear();
    for (auto& b : inFlight) bufs.push_back(asio::buffer(*b));
    asio::async_write(s, bufs, [self = shared_from_this()](boost::system::error_code ec, size_t) {
      self->inFlight.clear();
      self->writing = false;
      if (ec) {
        self->close();
        return;
      }
      if (self->queued.empty()) return;
      self->inFlight.swap(self->queued);
      self->queuedBytes = 0;
      self->write();
    });
  }
  void close() {
    dead = true;
    boost::system::error_code ignored;
    s.close(ignored);
  }
};

// The clients of one thread, touched only on it.
struct Worker {
  asio::io_context* ctx = nullptr;
  std::vector<std::shared_ptr<Client>> clients;

  void deliver(const Block& b, size_t bound) {
    size_t kept = 0;
    for (size_t i = 0; i < clients.size(); ++i) {
      if (clients[i]->dead) continue;
      clients[i]->send(b, bound);
      if (kept != i) clients[kept] = std::move(clients[i]);
      ++kept;
    }
    clients.resize(kept);
  }
};

std::vector<Worker> gWorkers;
size_t gQueueBound = 0;

Worker& workerOf(asio::io_context& ctx) {
  for (auto& w : gWorkers) {
    if (w.ctx == &ctx) return w;
  }
  throw std::logic_error("socket on an unknown context");
}

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"  // as in bench/load/servers.cpp
awaitable<void> clientConn(tcp::socket s, const Args&) {
  std::string buf;
  if (!co_await greet(s, buf)) co_return;
  std::string sub;
  appendServerFrame(sub, 1, "Subscribing");
  if (auto [ec, n] = co_await asio::async_write(s, asio::buffer(sub), kTuple); ec) co_return;
  auto& ctx = static_cast<asio::io_context&>(s.get_executor().context());
  auto c = std::make_shared<Client>(std::move(s));
  workerOf(ctx).clients.push_back(c);
  // Reads only to see the client leave.
  char sink[512];
  while (!c->dead) {
    auto [ec, n] = co_await c->s.async_read_some(asio::buffer(sink), kTuple);
    if (ec) break;
  }
  c->close();
}

awaitable<void> subscriber(tcp::endpoint redis, std::string pattern) {
  tcp::socket s(co_await asio::this_coro::executor);
  if (auto [ec] = co_await s.async_connect(redis, kTuple); ec) {
    std::cerr << "bench_floor: Redis: " << ec.message() << std::endl;
    std::exit(1);
  }
  std::string cmd;
  appendCommand(cmd, {"PSUBSCRIBE", pattern});
  if (auto [ec, n] = co_await asio::async_write(s, asio::buffer(cmd), kTuple); ec) std::exit(1);
  std::vector<char> in(1 << 16);
  size_t beg = 0, end = 0;
  RespReply r;
  for (;;) {
    if (end == in.size()) {
      if (beg > 0) {
        std::memmove(in.data(), in.data() + beg, end - beg);
        end -= beg;
        beg = 0;
      }
      if (end == in.size()) in.resize(in.size() * 2);
    }
    auto [ec, n] = co_await s.async_read_some(asio::buffer(in.data() + end, in.size() - end), kTuple);
    if (ec) {
      std::cerr << "bench_floor: Redis: " << ec.message() << std::endl;
      std::exit(1);
    }
    end += n;
    std::string frames;
    for (;;) {
      long took = parseResp(in.data() + beg, end - beg, r);
      if (took < 0) {
        std::cerr << "bench_floor: bad reply from Redis" << std::endl;
        std::exit(1);
      }
      if (took == 0) break;
      beg += size_t(took);
      if (r.elements.size() == 4 && r.elements[0].str == "pmessage")
        appendServerFrame(frames, 1, r.elements[3].str);
    }
    if (beg == end) beg = end = 0;
    if (frames.empty()) continue;
    Block b = std::make_shared<const std::string>(std::move(frames));
    for (auto& w : gWorkers) asio::post(*w.ctx, [&w, b] { w.deliver(b, gQueueBound); });
  }
}
#pragma GCC diagnostic pop

unsigned allowedCpus() {
  cpu_set_t set;
  if (sched_getaffinity(0, sizeof set, &set) != 0) return 1;
  return unsigned(std::max(1, CPU_COUNT(&set)));
}

}  // namespace
}  // namespace bench

int main(int argc, char** argv) {
  try {
    std::vector<char*> all(argv, argv + argc);
    std::string threads = std::to_string(bench::allowedCpus());
    bench::Args probe(argc, argv, 1);
    if (!probe.flag("threads")) {
      static char flag[] = "--threads";
      all.push_back(flag);
      all.push_back(threads.data());
    }
    const bench::Args args(int(all.size()), all.data(), 1);
    bench::gQueueBound = size_t(args.num("queue-bytes", 64L << 20));
    const bench::tcp::endpoint redis(bench::asio::ip::make_address(args.str("host", "127.0.0.1")),
                                     static_cast<unsigned short>(args.num("redis-port", 6379)));
    const std::string pattern = args.str("pattern", "trunks:*");
    // The subscription's reader has a thread of its own, so that it reads the next events while
    // the workers write the last ones to their clients.
    bench::asio::io_context readerCtx(1);
    auto guard = bench::asio::make_work_guard(readerCtx);
    return bench::serve(args, bench::clientConn, [&](std::vector<bench::asio::io_context*>& ctxs) {
      for (auto* c : ctxs) bench::gWorkers.push_back(bench::Worker{c, {}});
      bench::asio::co_spawn(readerCtx, bench::subscriber(redis, pattern), bench::asio::detached);
      std::thread([&readerCtx] { readerCtx.run(); }).detach();
    });
  } catch (const std::exception& e) {
    std::cerr << "bench_floor: " << e.what() << "\n";
  }
  return 2;
}
