// Control-task events/s for a stream of Trying and UpdateCLID events, against the serial
// round-trip bound measured in the same run: a bare blocking loop doing the same SETEX / GET +
// SETEX on one connection. Also the cost of the writes fenced by the updater lease (each SETEX a
// script that checks the lease key first) against plain SETEX, both through the client in the
// same round. Usage: bench_redis [events] [io threads]
#include <fmt/format.h>
#include <hiredis/hiredis.h>
#include <sys/resource.h>

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "lib/base/sleep.hpp"
#include "src/config/config.hpp"
#include "src/log/log.hpp"
#include "src/metrics/metrics.hpp"
#include "src/services/fence.hpp"
#include "src/services/lease.hpp"
#include "src/services/redis_control.hpp"
#include "tests/integration/redis/cluster.hpp"

namespace {

double cpuSeconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return u.ru_utime.tv_sec + u.ru_stime.tv_sec + (u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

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
    out.push_back(
        {channel,
         fmt::format(R"({{"Event":"Trying","Time":{},"ID":"{}","Call-ID":"{}@pbx.example","Brand":"1",)"
                     R"("Company":"12","Direction":"inbound","Party":"+34600000000","Owner":"user-7",)"
                     R"("Caller":"+34911111111","Callee":"+34922222222","Carrier":"c1"}})",
                     1700000000 + i, i, i),
         true});
    for (int u = 0; u < kUpdatesPerCall && static_cast<int>(out.size()) < n; ++u) {
      out.push_back({channel,
                     fmt::format(R"({{"Event":"UpdateCLID","Time":{},"Party":"+3460000{:04d}"}})", i, u),
                     false});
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
      check(static_cast<redisReply*>(redisCommand(ctx, "SETEX %b 10800 %b", e.channel.data(),
                                                  e.channel.size(), e.payload.data(), e.payload.size())));
      continue;
    }
    auto* got = static_cast<redisReply*>(redisCommand(ctx, "GET %b", e.channel.data(), e.channel.size()));
    if (got == nullptr || got->type != REDIS_REPLY_STRING) throw std::runtime_error("GET failed");
    std::string value(got->str, got->len);
    freeReplyObject(got);
    check(static_cast<redisReply*>(redisCommand(ctx, "SETEX %b 10800 %b", e.channel.data(), e.channel.size(),
                                                value.data(), value.size())));
  }
  double secs = std::chrono::duration<double>(Clock::now() - t0).count();
  redisFree(ctx);
  return events.size() / secs;
}

// Redis's own time per call of `command` since the last CONFIG RESETSTAT (INFO commandstats).
double usecPerCall(Cluster& cluster, const std::string& command) {
  const std::string info = cluster.command(cluster.masterPort(), {"INFO", "commandstats"}).str;
  const std::string field = "cmdstat_" + command + ":";
  auto at = info.find(field);
  if (at == std::string::npos) return 0;
  at = info.find("usec_per_call=", at);
  return at == std::string::npos ? 0 : std::atof(info.c_str() + at + 14);
}

// The same commands through the client, without the subscription: the client's own cost. With
// `fenced`, the writes go through the lease's fence, as under `updater.lease`, with the lease held.
double clientLoop(Cluster& cluster, const std::vector<Event>& events, bool fenced = false,
                  double* redisUsecPerWrite = nullptr) {
  cluster.command(cluster.masterPort(), {"FLUSHALL"});
  cluster.command(cluster.masterPort(), {"CONFIG", "RESETSTAT"});
  boost::asio::io_context io(1);
  double rate = 0;
  boost::asio::co_spawn(
      io,
      [&]() -> boost::asio::awaitable<void> {
        auto client = realtime::services::CreateFailOverClient(co_await boost::asio::this_coro::executor);
        std::shared_ptr<realtime::redis::Client> writer = client;
        std::shared_ptr<realtime::services::UpdaterLease> lease;
        if (fenced) {
          lease = std::make_shared<realtime::services::UpdaterLease>(client);
          lease->Start();
          for (auto deadline = Clock::now() + std::chrono::seconds(10); !lease->Held();) {
            if (Clock::now() > deadline) throw std::runtime_error("the lease was not taken");
            co_await realtime::timing::SleepFor(std::chrono::milliseconds(5));
          }
          writer = realtime::services::FenceWrites(client, lease);
          (void)co_await writer->SetEx("warm-up", 10, "x");  // Redis caches the script
        }
        (void)co_await writer->Get("warm-up");
        auto t0 = Clock::now();
        for (const auto& e : events) {
          if (e.trying) {
            (void)co_await writer->SetEx(e.channel, 10800, e.payload);
            continue;
          }
          auto got = co_await writer->Get(e.channel);
          (void)co_await writer->SetEx(e.channel, 10800, **got);
        }
        rate = events.size() / std::chrono::duration<double>(Clock::now() - t0).count();
        if (lease) co_await lease->Release();
        client->Close().ok();
      },
      boost::asio::detached);
  io.run();
  if (redisUsecPerWrite) *redisUsecPerWrite = usecPerCall(cluster, fenced ? "evalsha" : "setex");
  return rate;
}

double controlTask(Cluster& cluster, const std::vector<Event>& events, int threads, double* whole) {
  int port = cluster.masterPort();
  cluster.command(port, {"FLUSHALL"});
  boost::asio::io_context io(threads);
  auto strand = boost::asio::make_strand(io);
  boost::asio::co_spawn(strand, realtime::services::InitRedisControlClients({}), boost::asio::detached);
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
    redisAppendCommand(pub, "PUBLISH %b %b", e.channel.data(), e.channel.size(), e.payload.data(),
                       e.payload.size());
  }
  redisAppendCommand(pub, "PUBLISH %b %b", doneKey.data(), doneKey.size(), donePayload.data(),
                     donePayload.size());
  for (size_t i = 0; i <= events.size(); ++i) {
    void* r = nullptr;
    if (redisGetReply(pub, &r) != REDIS_OK) throw std::runtime_error("PUBLISH failed");
    freeReplyObject(r);
  }
  // Events are applied in order, so the number of keys tells how far the task got, and the last
  // key appears once all the others were handled. The rate is taken from the moment a fifth of
  // the calls exist, past the publisher's initial burst (which competes for Redis meanwhile).
  const long long callsTotal =
      (static_cast<long long>(events.size()) + kUpdatesPerCall) / (kUpdatesPerCall + 1);
  std::optional<Clock::time_point> tMark;
  long long eventsAtMark = 0;
  deadline = Clock::now() + std::chrono::seconds(300);
  for (;;) {
    auto* r = static_cast<redisReply*>(redisCommand(pub, "EXISTS %b", doneKey.data(), doneKey.size()));
    bool done = r != nullptr && r->integer == 1;
    if (r) freeReplyObject(r);
    if (done) break;
    if (!tMark) {
      auto* size = static_cast<redisReply*>(redisCommand(pub, "DBSIZE"));
      long long calls = size ? size->integer : 0;
      if (size) freeReplyObject(size);
      if (calls * 5 >= callsTotal) {
        tMark = Clock::now();
        eventsAtMark = (calls - 1) * (kUpdatesPerCall + 1) + 1;
      }
    }
    if (Clock::now() > deadline) throw std::runtime_error("control task did not finish");
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  auto tEnd = Clock::now();
  double secs = std::chrono::duration<double>(tEnd - t0).count();
  if (whole != nullptr) *whole = (events.size() + 1) / secs;
  double steadySecs = std::chrono::duration<double>(tEnd - tMark.value_or(t0)).count();
  redisFree(pub);
  io.stop();
  for (auto& t : pool) t.join();
  // The control task's readiness probe holds its subscription: let go of it while its I/O context
  // still exists (the next round's would destroy it after).
  realtime::metrics::SetReadinessProbe({});
  return (events.size() + 1 - eventsAtMark) / steadySecs;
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
  std::ofstream(dir + "/config.yaml")
      << "log:\n  level: info\nredis:\n  sentinel_host: 127.0.0.1\n  sentinel_port: "
      << cluster.sentinelPort(0) << "\n  master: " << Cluster::kMasterName << "\n";
  if (auto st = realtime::config::InitConfig(dir); !st) {
    fmt::print(stderr, "config: {}\n", st.error().message);
    return 1;
  }
  const realtime::config::Settings settings = realtime::config::ReadSettings();
  realtime::log::InitLog(settings.log.level);
  realtime::services::ConfigureRedis(settings.redis);

  auto events = makeStream(n);
  // Alternate the two so that both see the same machine; the median round is reported.
  constexpr int kRounds = 3;
  std::vector<double> bounds, tasks, ratios, wholes, clients, fencedClients, fencedRatios;
  std::vector<double> plainWriteUsec(kRounds), fencedWriteUsec(kRounds);
  for (int r = 0; r < kRounds; ++r) {
    double c0 = cpuSeconds();
    bounds.push_back(serialBound(port, events));
    double c1 = cpuSeconds();
    clients.push_back(clientLoop(cluster, events, false, &plainWriteUsec[r]));
    fencedClients.push_back(clientLoop(cluster, events, true, &fencedWriteUsec[r]));
    fencedRatios.push_back(fencedClients.back() / clients.back());
    double c2 = cpuSeconds();
    double whole = 0;
    tasks.push_back(controlTask(cluster, events, threads, &whole));
    wholes.push_back(whole);
    double c3 = cpuSeconds();
    fmt::print(
        "cpu per event: bound {:.1f} us, client loop (plain and fenced) {:.1f} us, control task with "
        "publisher "
        "{:.1f} us\n",
        (c1 - c0) * 1e6 / n, (c2 - c1) * 1e6 / n / 2, (c3 - c2) * 1e6 / n);
    ratios.push_back(tasks.back() / bounds.back());
  }
  fmt::print("events: {} per round (1 Trying : {} UpdateCLID), io threads: {}, rounds: {}\n", n,
             kUpdatesPerCall, threads, kRounds);
  for (int r = 0; r < kRounds; ++r) {
    fmt::print(
        "round {}: serial bound {:.0f} events/s, control task {:.0f} events/s (whole run with the "
        "publisher's burst: {:.0f}), ratio {:.3f}\n",
        r + 1, bounds[r], tasks[r], wholes[r], ratios[r]);
    fmt::print(
        "         the same commands through the client, without subscription or JSON: {:.0f} events/s\n",
        clients[r]);
    fmt::print(
        "         with the writes fenced by the updater lease: {:.0f} events/s, {:.1f} us per event against "
        "{:.1f} us, ratio {:.3f}; Redis's time per write {:.2f} us (EVALSHA) against {:.2f} us (SETEX)\n",
        fencedClients[r], 1e6 / fencedClients[r], 1e6 / clients[r], fencedRatios[r], fencedWriteUsec[r],
        plainWriteUsec[r]);
  }
  std::sort(fencedRatios.begin(), fencedRatios.end());
  fmt::print("median fenced/plain ratio: {:.3f} (events/s through the client, one write per event)\n",
             fencedRatios[kRounds / 2]);
  std::sort(ratios.begin(), ratios.end());
  fmt::print("median ratio: {:.3f} (goal >= 0.9)\n", ratios[kRounds / 2]);
  return 0;
}
