// Control-task events/s for a stream of Trying and UpdateCLID events, against the serial
// round-trip bound measured in the same run: a bare blocking loop doing the same SETEX / GET +
// SETEX on one connection. Usage: bench_redis [events] [io threads]
#include <fmt/format.h>
#include <hiredis/hiredis.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "src/config/config.hpp"
#include "src/log/log.hpp"
#include "src/services/redis_control.hpp"
#include "tests/integration/redis/cluster.hpp"

namespace {

using Clock = std::chrono::steady_clock;
using realtime::testing::Cluster;

constexpr int kUpdatesPerCall = 4;

struct Event {
  std::string channel;
  std::string payload;
  bool trying;
};

std::vector<Event> makeStream(int n) {
  std::vector<Event> out;
  out.reserve(n);
  for (int i = 0; static_cast<int>(out.size()) < n; ++i) {
    std::string channel = fmt::format("trunks:bench-{}", i);
    out.push_back({channel,
                   fmt::format(R"({{"Event":"Trying","Time":{},"ID":"{}","Call-ID":"{}@pbx.example","Brand":"1",)"
                               R"("Company":"12","Direction":"inbound","Party":"+34600000000","Owner":"user-7",)"
                               R"("Caller":"+34911111111","Callee":"+34922222222","Carrier":"c1"}})",
                               1700000000 + i, i, i),
                   true});
    for (int u = 0; u < kUpdatesPerCall && static_cast<int>(out.size()) < n; ++u) {
      out.push_back({channel, fmt::format(R"({{"Event":"UpdateCLID","Time":{},"Party":"+3460000{:04d}"}})", i, u), false});
    }
  }
  return out;
}

redisContext* connect(int port) {
  redisContext* ctx = redisConnect("127.0.0.1", port);
  if (ctx == nullptr || ctx->err) throw std::runtime_error("cannot connect to redis");
  return ctx;
}

void check(redisReply* r) {
  if (r == nullptr) throw std::runtime_error("redis command failed");
  freeReplyObject(r);
}

// The same commands as the control task, one after another on one blocking connection.
double serialBound(int port, const std::vector<Event>& events) {
  redisContext* ctx = connect(port);
  check(static_cast<redisReply*>(redisCommand(ctx, "FLUSHALL")));
  auto t0 = Clock::now();
  for (const auto& e : events) {
    if (e.trying) {
      check(static_cast<redisReply*>(
          redisCommand(ctx, "SETEX %b 10800 %b", e.channel.data(), e.channel.size(), e.payload.data(), e.payload.size())));
      continue;
    }
    auto* got = static_cast<redisReply*>(redisCommand(ctx, "GET %b", e.channel.data(), e.channel.size()));
    if (got == nullptr || got->type != REDIS_REPLY_STRING) throw std::runtime_error("GET failed");
    std::string value(got->str, got->len);
    freeReplyObject(got);
    check(static_cast<redisReply*>(
        redisCommand(ctx, "SETEX %b 10800 %b", e.channel.data(), e.channel.size(), value.data(), value.size())));
  }
  double secs = std::chrono::duration<double>(Clock::now() - t0).count();
  redisFree(ctx);
  return events.size() / secs;
}

double controlTask(Cluster& cluster, const std::vector<Event>& events, int threads) {
  int port = cluster.masterPort();
  cluster.command(port, {"FLUSHALL"});
  boost::asio::io_context io(threads);
  auto strand = boost::asio::make_strand(io);
  boost::asio::co_spawn(strand, realtime::services::InitRedisControlClients(), boost::asio::detached);
  std::vector<std::thread> pool;
  for (int i = 0; i < threads; ++i) pool.emplace_back([&] { io.run(); });
  auto deadline = Clock::now() + std::chrono::seconds(20);
  while (cluster.command(port, {"PUBSUB", "NUMPAT"}).integer != 2) {
    if (Clock::now() > deadline) throw std::runtime_error("control task did not subscribe");
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }

  const std::string doneKey = "users:bench-done";
  const std::string donePayload = R"({"Event":"Trying","Time":1})";
  redisContext* pub = connect(port);
  auto t0 = Clock::now();
  for (const auto& e : events) {
    redisAppendCommand(pub, "PUBLISH %b %b", e.channel.data(), e.channel.size(), e.payload.data(), e.payload.size());
  }
  redisAppendCommand(pub, "PUBLISH %b %b", doneKey.data(), doneKey.size(), donePayload.data(), donePayload.size());
  for (size_t i = 0; i <= events.size(); ++i) {
    void* r = nullptr;
    if (redisGetReply(pub, &r) != REDIS_OK) throw std::runtime_error("PUBLISH failed");
    freeReplyObject(r);
  }
  // Events are applied in order: the last key appears once all the others were handled.
  deadline = Clock::now() + std::chrono::seconds(300);
  for (;;) {
    auto* r = static_cast<redisReply*>(redisCommand(pub, "EXISTS %b", doneKey.data(), doneKey.size()));
    bool done = r != nullptr && r->integer == 1;
    if (r) freeReplyObject(r);
    if (done) break;
    if (Clock::now() > deadline) throw std::runtime_error("control task did not finish");
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  double secs = std::chrono::duration<double>(Clock::now() - t0).count();
  redisFree(pub);
  io.stop();
  for (auto& t : pool) t.join();
  return (events.size() + 1) / secs;
}

}  // namespace

int main(int argc, char** argv) {
  int n = argc > 1 ? std::atoi(argv[1]) : 100000;
  int threads = argc > 2 ? std::atoi(argv[2]) : 1;
  Cluster cluster({.startMaster = true, .replica = false, .sentinels = 1});
  int port = cluster.masterPort();
  // The subscriber may lag behind the pipelined publisher: let Redis buffer all of it.
  cluster.command(port, {"CONFIG", "SET", "client-output-buffer-limit", "pubsub 0 0 0"});

  std::string dir = cluster.dir() + "/conf";
  std::filesystem::create_directories(dir);
  std::ofstream(dir + "/config.yaml") << "log:\n  level: info\nredis:\n  sentinel_host: 127.0.0.1\n  sentinel_port: "
                                      << cluster.sentinelPort(0) << "\n  master: " << Cluster::kMasterName << "\n";
  if (auto st = realtime::config::InitConfig(dir); !st) {
    fmt::print(stderr, "config: {}\n", st.error().message);
    return 1;
  }
  realtime::log::InitLog();

  auto events = makeStream(n);
  double bound = serialBound(port, events);
  double task = controlTask(cluster, events, threads);
  double bound2 = serialBound(port, events);
  double best = std::max(bound, bound2);
  fmt::print("events: {} (1 Trying : {} UpdateCLID), io threads: {}\n", n, kUpdatesPerCall, threads);
  fmt::print("serial round-trip bound: {:.0f} events/s (runs: {:.0f}, {:.0f})\n", best, bound, bound2);
  fmt::print("control task:            {:.0f} events/s\n", task);
  fmt::print("ratio:                   {:.3f} (goal >= 0.9)\n", task / best);
  return 0;
}
