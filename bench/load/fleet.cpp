// N subscribed clients (WebSocket clients of the service, or bare PSUBSCRIBE connections to Redis
// for the floor), a publisher driving them, and the figures of one run.
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <dirent.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <future>
#include <iostream>
#include <map>
#include <memory>
#include <sstream>
#include <thread>

#include "bench/load/load.hpp"

namespace bench {
namespace {

using asio::awaitable;
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);
constexpr std::string_view kPattern = "trunks:*";
constexpr std::string_view kChannel = "trunks:bench-call";

enum class Proto { Ws, Redis };

// Written only by the owning thread; read by the orchestrator.
struct alignas(64) ThreadStats {
  std::atomic<uint64_t> delivered{0};
  std::atomic<uint64_t> warmConns{0};
  std::atomic<uint64_t> ready{0};
  std::atomic<uint64_t> failed{0};
  std::atomic<uint64_t> closed{0};
  std::atomic<uint64_t> closed1011{0};  // live views closed with 1011 (a lost Redis subscription)
  std::atomic<uint64_t> back{0};        // live again after such a close (--reconnect)
  std::atomic<uint64_t> retries{0};     // reconnects that did not reach live
  std::vector<int64_t> lat;

  static void bump(std::atomic<uint64_t>& c) {
    c.store(c.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
  }
};

struct ConnTimes {
  int64_t start = 0;
  int64_t challenge = 0;
  int64_t subscribing = 0;
  int64_t ready = 0;
  int64_t closed = 0;  // the close frame of a live view
  unsigned attempts = 0;
};

struct FleetConfig {
  Proto proto = Proto::Ws;
  tcp::endpoint ep;
  size_t n = 0;
  unsigned threads = 4;
  std::string credsFrame;  // ws: the credentials message, framed
  size_t expectSnapshot = 0;
  int rcvbuf = 0;
  size_t maxConnecting = 0;  // clients between connect and ready at once; 0: all at once
  bool reconnect = false;    // a live view that is closed connects again at once, until live again
};

std::atomic<bool> gRecord{false};

// Read side of one connection: a growable buffer of not-yet-parsed bytes.
struct InBuf {
  std::vector<char> buf = std::vector<char>(16384);
  size_t beg = 0, end = 0;

  const char* data() const { return buf.data() + beg; }
  size_t size() const { return end - beg; }
  awaitable<bool> fill(tcp::socket& s, size_t need) {
    if (beg > 0) {
      std::memmove(buf.data(), buf.data() + beg, end - beg);
      end -= beg;
      beg = 0;
    }
    while (buf.size() < need || end == buf.size()) buf.resize(buf.size() * 2);
    auto [ec, n] = co_await s.async_read_some(asio::buffer(buf.data() + end, buf.size() - end), kTuple);
    if (ec) co_return false;
    end += n;
    co_return true;
  }
};

class Fleet {
 public:
  explicit Fleet(FleetConfig cfg) : cfg_(std::move(cfg)), times_(cfg_.n), stats_(cfg_.threads) {
    for (unsigned i = 0; i < cfg_.threads; ++i) ctxs_.push_back(std::make_unique<asio::io_context>(1));
  }

  ~Fleet() {
    stopping_ = true;
    for (auto& c : ctxs_) c->stop();
    for (auto& t : threads_) t.join();
  }
  Fleet(const Fleet&) = delete;
  Fleet& operator=(const Fleet&) = delete;

  void start() {
    for (auto& c : ctxs_) guards_.emplace_back(c->get_executor());
    const size_t first = cfg_.maxConnecting > 0 ? std::min(cfg_.n, cfg_.maxConnecting) : cfg_.n;
    next_ = first;
    for (size_t i = 0; i < first; ++i) spawn(i, unsigned(i % cfg_.threads));
    for (auto& c : ctxs_) threads_.emplace_back([ctx = c.get()] { ctx->run(); });
  }

  uint64_t sum(std::atomic<uint64_t> ThreadStats::*field) const {
    uint64_t s = 0;
    for (auto& st : stats_) s += (st.*field).load(std::memory_order_relaxed);
    return s;
  }
  uint64_t delivered() const { return sum(&ThreadStats::delivered); }
  uint64_t ready() const { return sum(&ThreadStats::ready); }
  uint64_t failed() const { return sum(&ThreadStats::failed); }
  uint64_t closed() const { return sum(&ThreadStats::closed); }
  uint64_t warmConns() const { return sum(&ThreadStats::warmConns); }
  uint64_t closed1011() const { return sum(&ThreadStats::closed1011); }
  uint64_t back() const { return sum(&ThreadStats::back); }
  uint64_t retries() const { return sum(&ThreadStats::retries); }

  // Every thread has finished what it was doing when this returns.
  void barrier() {
    std::vector<std::future<void>> done;
    for (auto& c : ctxs_) {
      auto p = std::make_shared<std::promise<void>>();
      done.push_back(p->get_future());
      asio::post(*c, [p] { p->set_value(); });
    }
    for (auto& f : done) f.wait();
  }

  std::vector<int64_t> takeLatencies() {
    barrier();
    std::vector<int64_t> all;
    for (auto& st : stats_) {
      all.insert(all.end(), st.lat.begin(), st.lat.end());
      st.lat.clear();
    }
    return all;
  }

  const std::vector<ConnTimes>& times() const { return times_; }
  const std::vector<ConnTimes>& againTimes() const { return again_; }

 private:
  struct ConnState {
    bool warm = false;
  };

  void onLive(ThreadStats& st, ConnState& cs, std::string_view msg) {
    size_t pos = findStamp(msg);
    if (pos == std::string_view::npos || pos >= msg.size()) return;
    if (msg[pos] == 'w') {
      if (!cs.warm) {
        cs.warm = true;
        ThreadStats::bump(st.warmConns);
      }
      return;
    }
    int64_t stamp = 0;
    for (size_t i = pos; i < msg.size() && msg[i] >= '0' && msg[i] <= '9'; ++i)
      stamp = stamp * 10 + (msg[i] - '0');
    ThreadStats::bump(st.delivered);
    if (gRecord.load(std::memory_order_relaxed) && stamp > 0) st.lat.push_back(realtimeNs() - stamp);
  }

  void markReady(size_t idx, ThreadStats& st) {
    times_[idx].ready = realtimeNs();
    ThreadStats::bump(st.ready);
    handOff(idx, st);
  }

  void spawn(size_t i, unsigned t) {
    if (cfg_.proto == Proto::Ws) {
      asio::co_spawn(*ctxs_[t], wsConn(i, stats_[t]), asio::detached);
    } else {
      asio::co_spawn(*ctxs_[t], redisConn(i, stats_[t]), asio::detached);
    }
  }

  // With --max-connecting, a client that is ready or gone lets the next one connect, on its own
  // thread; once per client.
  void handOff(size_t idx, ThreadStats& st) {
    if (handedOff_[idx] || stopping_) return;
    handedOff_[idx] = 1;
    const size_t i = next_.fetch_add(1);
    if (i < cfg_.n) spawn(i, unsigned(&st - stats_.data()));
  }
  struct HandOffAtExit {
    Fleet* fleet;
    size_t idx;
    ThreadStats* st;
    ~HandOffAtExit() { fleet->handOff(idx, *st); }
  };

  awaitable<bool> open(tcp::socket& s, ConnTimes& times) {
    times.start = realtimeNs();
    auto [ec] = co_await s.async_connect(cfg_.ep, kTuple);
    if (ec) co_return false;
    s.set_option(tcp::no_delay(true));
    if (cfg_.rcvbuf > 0) s.set_option(asio::socket_base::receive_buffer_size(cfg_.rcvbuf));
    co_return true;
  }

  awaitable<void> wsConn(size_t idx, ThreadStats& st) {
    HandOffAtExit handOffAtExit{this, idx, &st};
    const bool live = co_await wsSession(idx, st, false);
    ThreadStats::bump(live ? st.closed : st.failed);
    if (!live || !cfg_.reconnect) co_return;
    // As a browser without a back-off: at once, until live again (a refused connect waits a
    // little, so that a service that is not listening is not spun on).
    while (!stopping_) {
      again_[idx] = ConnTimes{.attempts = again_[idx].attempts + 1};
      if (co_await wsSession(idx, st, true)) co_return;
      ThreadStats::bump(st.retries);
      if (again_[idx].challenge == 0) {
        asio::steady_timer t(co_await asio::this_coro::executor, std::chrono::milliseconds(20));
        co_await t.async_wait(kTuple);
      }
    }
  }

  // One connection up to its end: true if it was live (its snapshot taken) when it ended. The
  // reconnect after a close records in again_ and counts as back, not as ready.
  awaitable<bool> wsSession(size_t idx, ThreadStats& st, bool again) {
    ConnTimes& times = again ? again_[idx] : times_[idx];
    auto live = [&] {
      if (!again) return markReady(idx, st);
      times.ready = realtimeNs();
      ThreadStats::bump(st.back);
    };
    tcp::socket s(co_await asio::this_coro::executor);
    InBuf in;
    ConnState cs;
    if (!co_await open(s, times)) co_return false;
    std::string req = "GET /bench HTTP/1.1\r\nHost: " + cfg_.ep.address().to_string() + ":" +
                      std::to_string(cfg_.ep.port()) +
                      "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                      "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n";
    auto [wec, wn] = co_await asio::async_write(s, asio::buffer(req), kTuple);
    size_t headEnd = std::string_view::npos;
    while (!wec) {
      std::string_view have(in.data(), in.size());
      headEnd = have.find("\r\n\r\n");
      if (headEnd != std::string_view::npos) break;
      if (!co_await in.fill(s, 0)) break;
    }
    if (wec || headEnd == std::string_view::npos ||
        std::string_view(in.data(), in.size()).rfind("HTTP/1.1 101", 0) != 0) {
      co_return false;
    }
    in.beg += headEnd + 4;

    int state = 0;  // 0 challenged, 1 credentials sent, 2 snapshot, 3 live
    size_t snap = 0;
    for (;;) {
      size_t need = 0;
      for (;;) {
        int opcode = 0;
        std::string_view payload;
        size_t took = parseFrame(in.data(), in.size(), opcode, payload, need);
        if (took == 0) break;
        in.beg += took;
        if (opcode == 8) {
          if (state == 3) {
            times.closed = realtimeNs();
            if (payload.size() >= 2 && ((unsigned char)payload[0] << 8 | (unsigned char)payload[1]) == 1011) {
              ThreadStats::bump(st.closed1011);
            }
          }
          co_return state == 3;
        }
        if (opcode != 1) continue;
        if (state == 3) {
          onLive(st, cs, payload);
        } else if (state == 0 && payload == "Challenge") {
          times.challenge = realtimeNs();
          auto [ec, k] = co_await asio::async_write(s, asio::buffer(cfg_.credsFrame), kTuple);
          if (ec) co_return false;
          state = 1;
        } else if (state == 1 && payload == "Subscribing") {
          times.subscribing = realtimeNs();
          state = cfg_.expectSnapshot == 0 ? 3 : 2;
          if (state == 3) live();
        } else if (state == 1 && payload == "Challenge") {
          co_return false;  // credentials refused
        } else if (state == 2 && ++snap == cfg_.expectSnapshot) {
          state = 3;
          live();
        }
      }
      if (!co_await in.fill(s, need)) break;
    }
    if (state == 3) times.closed = realtimeNs();
    co_return state == 3;
  }

  awaitable<void> redisConn(size_t idx, ThreadStats& st) {
    HandOffAtExit handOffAtExit{this, idx, &st};
    tcp::socket s(co_await asio::this_coro::executor);
    InBuf in;
    ConnState cs;
    if (!co_await open(s, times_[idx])) {
      ThreadStats::bump(st.failed);
      co_return;
    }
    // The bare work of one subscriber: the snapshot's KEYS and MGET, then PSUBSCRIBE.
    std::string out;
    const std::vector<std::string_view> keysCmd{"KEYS", kPattern};
    appendCommand(out, keysCmd);
    auto [wec, wn] = co_await asio::async_write(s, asio::buffer(out), kTuple);
    if (wec) {
      ThreadStats::bump(st.failed);
      co_return;
    }
    int state = 0;  // 0 KEYS sent, 1 MGET sent, 2 PSUBSCRIBE sent, 3 live
    RespReply r;
    for (;;) {
      for (;;) {
        long took = parseResp(in.data(), in.size(), r);
        if (took < 0) {
          ThreadStats::bump(st.failed);
          co_return;
        }
        if (took == 0) break;
        in.beg += size_t(took);
        if (state == 3) {
          if (r.elements.size() == 4 && r.elements[0].str == "pmessage") onLive(st, cs, r.elements[3].str);
          continue;
        }
        out.clear();
        if (state == 0 && !r.elements.empty()) {
          std::vector<std::string_view> mget{"MGET"};
          for (auto& e : r.elements) mget.push_back(e.str);
          appendCommand(out, mget);
          state = 1;
        } else if (state <= 1) {
          const std::vector<std::string_view> sub{"PSUBSCRIBE", kPattern};
          appendCommand(out, sub);
          state = 2;
        } else if (state == 2 && !r.elements.empty() && r.elements[0].str == "psubscribe") {
          times_[idx].subscribing = realtimeNs();
          markReady(idx, st);
          state = 3;
        }
        if (!out.empty()) {
          auto [ec, k] = co_await asio::async_write(s, asio::buffer(out), kTuple);
          if (ec) {
            ThreadStats::bump(st.failed);
            co_return;
          }
        }
      }
      if (!co_await in.fill(s, 0)) break;
    }
    ThreadStats::bump(state == 3 ? st.closed : st.failed);
  }

  FleetConfig cfg_;
  std::vector<ConnTimes> times_;
  std::vector<ConnTimes> again_ = std::vector<ConnTimes>(cfg_.reconnect ? cfg_.n : 0);
  std::vector<ThreadStats> stats_;
  std::vector<std::unique_ptr<asio::io_context>> ctxs_;
  std::vector<asio::executor_work_guard<asio::io_context::executor_type>> guards_;
  std::vector<std::thread> threads_;
  std::vector<char> handedOff_ = std::vector<char>(cfg_.n);  // each written by its client's thread
  std::atomic<size_t> next_{0};
  std::atomic<bool> stopping_{false};
};

void sleepMs(long ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

void out(const std::string& key, double v) { std::printf("%s %.6g\n", key.c_str(), v); }

void printSummary(const std::string& prefix, std::vector<int64_t>& v, double unit) {
  Summary s = summarize(v);
  out(prefix + "_count", double(s.count));
  out(prefix + "_min", s.min / unit);
  out(prefix + "_p50", s.p50 / unit);
  out(prefix + "_p90", s.p90 / unit);
  out(prefix + "_p99", s.p99 / unit);
  out(prefix + "_p999", s.p999 / unit);
  out(prefix + "_max", s.max / unit);
  out(prefix + "_mean", s.mean / unit);
}

// One section of INFO, as text.
std::string info(RespConn& c, std::string_view section) {
  const std::vector<std::string_view> cmd{"INFO", section};
  return std::string(c.command(cmd).item.str);
}

// The number after `key` ("name:") in an INFO text; -1 when it is not there.
double infoNumber(std::string_view text, std::string_view key) {
  size_t pos = text.find(key);
  return pos == std::string_view::npos ? -1 : std::stod(std::string(text.substr(pos + key.size(), 24)));
}

long redisUsedMemory(RespConn& c) { return long(infoNumber(info(c, "memory"), "used_memory:")); }

int64_t publish(RespConn& c, std::string_view payload) {
  const std::vector<std::string_view> cmd{"PUBLISH", kChannel, payload};
  return c.command(cmd).item.num;
}

// Open descriptors of a process (needs the right to read its /proc entry), or -1.
long fdCount(long pid) {
  DIR* d = opendir(("/proc/" + std::to_string(pid) + "/fd").c_str());
  if (d == nullptr) return -1;
  long n = 0;
  while (dirent* e = readdir(d)) {
    if (e->d_name[0] != '.') ++n;
  }
  closedir(d);
  return n;
}

// The service's descriptors by what they hold: TCP connections by peer (Redis, Sentinel, the
// API) or accepted on the WebSocket port, and the rest.
struct FdKinds {
  long ws = 0, redis = 0, sentinel = 0, api = 0, otherTcp = 0, other = 0;
};
FdKinds fdKinds(long pid, int wsPort, int redisPort, int sentinelPort, int apiPort) {
  FdKinds k;
  std::map<std::string, std::pair<int, int>> socks;  // inode -> (local port, remote port)
  for (const char* file : {"tcp", "tcp6"}) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/net/" + file);
    std::string line;
    std::getline(in, line);
    while (std::getline(in, line)) {
      std::istringstream f(line);
      std::string sl, local, remote, st, q, tr, retr, uid, timeout, inode;
      f >> sl >> local >> remote >> st >> q >> tr >> retr >> uid >> timeout >> inode;
      auto port = [](const std::string& a) {
        return int(std::stoul(a.substr(a.rfind(':') + 1), nullptr, 16));
      };
      if (!inode.empty()) socks[inode] = {port(local), port(remote)};
    }
  }
  const std::string dir = "/proc/" + std::to_string(pid) + "/fd";
  DIR* d = opendir(dir.c_str());
  if (d == nullptr) return k;
  while (dirent* e = readdir(d)) {
    if (e->d_name[0] == '.') continue;
    char target[256];
    ssize_t n = readlink((dir + "/" + e->d_name).c_str(), target, sizeof target - 1);
    if (n <= 0) continue;
    std::string t(target, size_t(n));
    if (t.rfind("socket:[", 0) != 0) {
      ++k.other;
      continue;
    }
    auto it = socks.find(t.substr(8, t.size() - 9));
    if (it == socks.end()) {
      ++k.other;
    } else if (it->second.first == wsPort) {
      ++k.ws;
    } else if (it->second.second == redisPort) {
      ++k.redis;
    } else if (it->second.second == sentinelPort) {
      ++k.sentinel;
    } else if (apiPort != 0 && it->second.second == apiPort) {
      ++k.api;
    } else {
      ++k.otherTcp;
    }
  }
  closedir(d);
  return k;
}

// Redis's own CPU time (user + system, INFO cpu, from getrusage): microseconds, where
// /proc/PID/stat counts 10 ms ticks, too coarse for the few events per second of a large fan-out.
double redisCpuSeconds(RespConn& c) {
  const std::string s = info(c, "cpu");
  double total = 0;
  for (std::string_view key : {"used_cpu_sys:", "used_cpu_user:"}) {
    const double v = infoNumber(s, key);
    if (v < 0) return -1;
    total += v;
  }
  return total;
}

// Calls of PUBLISH and the microseconds Redis spent inside them (INFO commandstats): the fan-out
// to every matching subscriber's output buffer, without the socket writes that follow.
std::pair<double, double> redisPublishStats(RespConn& c) {
  const std::string s = info(c, "commandstats");
  size_t pos = s.find("cmdstat_publish:calls=");
  if (pos == std::string_view::npos) return {0, 0};
  std::string line(s.substr(pos, s.find('\n', pos) - pos));
  double calls = 0, usec = 0;
  if (std::sscanf(line.c_str(), "cmdstat_publish:calls=%lf,usec=%lf", &calls, &usec) != 2) return {0, 0};
  return {calls, usec};
}

// "connected_clients" of INFO clients: Redis and Sentinel both answer it.
long connectedClients(RespConn& c) { return long(infoNumber(info(c, "clients"), "connected_clients:")); }

}  // namespace

// Deletes every "trunks:*" key, then stores `count` records under "<prefix><i>" with their
// Times shuffled, so that a snapshot has to sort them.
void seedStore(RespConn& c, size_t count, const std::string& prefix, size_t size) {
  for (;;) {
    const std::vector<std::string_view> keysCmd{"KEYS", kPattern};
    const RespReply& keys = c.command(keysCmd);
    if (keys.elements.empty()) break;
    std::vector<std::string> names;
    for (auto& e : keys.elements) names.emplace_back(e.str);
    for (size_t i = 0; i < names.size(); i += 1000) {
      std::vector<std::string_view> del{"DEL"};
      for (size_t j = i; j < std::min(names.size(), i + 1000); ++j) del.push_back(names[j]);
      c.command(del);
    }
  }
  const size_t batch = 500;
  for (size_t i = 0; i < count; i += batch) {
    std::string raw;
    size_t k = std::min(count, i + batch);
    for (size_t j = i; j < k; ++j) {
      std::string key = prefix + std::to_string(j);
      std::string val = makeEvent("seed-" + std::to_string(j), int64_t((j * 7919) % count) + 1, size);
      const std::vector<std::string_view> set{"SET", key, val};
      appendCommand(raw, set);
    }
    c.send(raw);
    for (size_t j = i; j < k; ++j) c.read();
  }
}

std::string credentialsFrame(const Args& args) {
  std::ifstream in(args.str("token-file"));
  std::string token;
  std::getline(in, token);
  if (token.empty()) throw std::runtime_error("no token in --token-file");
  std::string frame;
  appendClientFrame(frame, 1, "{\"auth\":\"" + token + "\"}");
  return frame;
}

// Publishes with at most `window` events not yet delivered to each of `per` clients, `batch`
// PUBLISHes a round trip, at most `pace` events/s (0: as fast as the window allows), and prints "<prefix>_*"
// figures over `secs` after `warmupSecs`: delivered messages/s, and the CPU of the service and of Redis (per
// message, and per published event, also less what Redis spends idle).
static void closedLoop(Fleet& fleet, RespConn& pub, const std::string& prefix, double secs, double warmupSecs,
                       uint64_t window, uint64_t batch, double pace, uint64_t per, size_t size,
                       long serverPid, long redisPid, double redisIdleCores) {
  const auto key = [&](const char* name) { return prefix + "_" + name; };
  const uint64_t dStart = fleet.delivered();
  uint64_t published = 0, d0 = 0, d1 = 0;
  int64_t m0 = 0, m1 = 0;
  const int64_t begin = realtimeNs();
  const int64_t measureFrom = begin + int64_t(warmupSecs * 1e9);
  const int64_t end = measureFrom + int64_t(secs * 1e9);
  int64_t lastProgress = begin;
  uint64_t lastDelivered = 0;
  bool stalled = false;
  std::string raw;
  // CPU time of the service and of Redis over the measured interval.
  const long pids[2] = {serverPid, redisPid};
  double cpu0[2] = {0, 0}, cpu1[2] = {0, 0};
  double rcpu0 = -1, rcpu1 = -1;         // Redis, INFO cpu
  uint64_t p0 = 0, p1 = 0;               // events published by then
  std::pair<double, double> pub0, pub1;  // PUBLISH calls and time inside
  int64_t nextAt = begin;
  for (;;) {
    int64_t now = realtimeNs();
    uint64_t got = fleet.delivered() - dStart;
    if (m0 == 0 && now >= measureFrom) {
      m0 = now;
      d0 = got;
      for (size_t i = 0; i < 2; ++i) cpu0[i] = pids[i] ? cpuSeconds(pids[i]) : 0;
      rcpu0 = redisCpuSeconds(pub);
      pub0 = redisPublishStats(pub);
      p0 = published;
    }
    if (now >= end) {
      m1 = now;
      d1 = got;
      for (size_t i = 0; i < 2; ++i) cpu1[i] = pids[i] ? cpuSeconds(pids[i]) : 0;
      rcpu1 = redisCpuSeconds(pub);
      pub1 = redisPublishStats(pub);
      p1 = published;
      break;
    }
    if (got != lastDelivered) {
      lastDelivered = got;
      lastProgress = now;
    } else if (now - lastProgress > 5'000'000'000) {
      stalled = true;
      m1 = now;
      d1 = got;
      break;
    }
    if (published * per - got + batch * per > window * per || (pace > 0 && now < nextAt)) {
      std::this_thread::sleep_for(std::chrono::microseconds(20));
      continue;
    }
    if (pace > 0) nextAt += int64_t(double(batch) * 1e9 / pace);
    raw.clear();
    for (uint64_t i = 0; i < batch; ++i) {
      std::string ev = makeEvent(std::to_string(realtimeNs()), 1, size);
      const std::vector<std::string_view> cmd{"PUBLISH", kChannel, ev};
      appendCommand(raw, cmd);
    }
    pub.send(raw);
    for (uint64_t i = 0; i < batch; ++i) pub.read();
    published += batch;
  }
  const int64_t drainUntil = realtimeNs() + 5'000'000'000;
  while (fleet.delivered() - dStart < published * per && realtimeNs() < drainUntil) sleepMs(5);
  if (m0 == 0) m0 = begin;
  const double span = double(m1 - m0) / 1e9, msgs = double(d1 - d0);
  out(key("msgs_per_s"), msgs / span);
  out(key("events_per_s"), msgs / double(per) / span);
  out(key("window_events"), double(window));
  out(key("publish_batch"), double(batch));
  out(key("lost"), double(published * per) - double(fleet.delivered() - dStart));
  out(key("stalled"), stalled ? 1 : 0);
  if (serverPid && cpu1[0] > 0 && msgs > 0) {
    out(key("server_cores"), (cpu1[0] - cpu0[0]) / span);
    out(key("server_cpu_us_per_msg"), (cpu1[0] - cpu0[0]) * 1e6 / msgs);
  }
  if (rcpu0 >= 0 && rcpu1 >= 0 && p1 > p0) {
    const double events = double(p1 - p0), used = rcpu1 - rcpu0;
    out(key("published_events"), events);
    out(key("redis_info_cores"), used / span);
    out(key("redis_cpu_us_per_event"), used * 1e6 / events);
    if (pub1.first > pub0.first) {
      out(key("redis_publish_us_per_event"), (pub1.second - pub0.second) / (pub1.first - pub0.first));
    }
    if (redisIdleCores >= 0) {
      out(key("redis_cpu_us_per_event_above_idle"), (used - redisIdleCores * span) * 1e6 / events);
    }
  }
  if (redisPid && cpu1[1] > 0 && msgs > 0) {
    out(key("redis_cores"), (cpu1[1] - cpu0[1]) / span);
    out(key("redis_cpu_us_per_msg"), (cpu1[1] - cpu0[1]) * 1e6 / msgs);
  }
  std::fflush(stdout);
}

int runFleet(const Args& args, bool ws) {
  const bool noRedis = args.flag("no-redis");
  const size_t n = size_t(args.num("n", 1000));
  const size_t seeds = size_t(args.num("seeds", 10));
  const size_t size = size_t(args.num("size", 300));
  const long serverPid = args.num("server-pid", 0);
  const long redisPid = args.num("redis-pid", 0);
  const std::string host = args.str("host", "127.0.0.1");

  FleetConfig cfg;
  cfg.proto = ws ? Proto::Ws : Proto::Redis;
  cfg.ep = tcp::endpoint(asio::ip::make_address(host), static_cast<unsigned short>(args.num("port", 0)));
  cfg.n = n;
  cfg.threads = unsigned(args.num("threads", 4));
  cfg.expectSnapshot = size_t(args.num("expect", long(seeds)));
  cfg.rcvbuf = int(args.num("rcvbuf", 0));
  cfg.maxConnecting = size_t(args.num("max-connecting", 0));
  if (ws) cfg.credsFrame = credentialsFrame(args);

  asio::io_context sio;
  std::unique_ptr<RespConn> pub;
  int64_t baseSubscribers = 0;
  if (!noRedis) {
    pub = std::make_unique<RespConn>(sio, host, int(args.num("redis-port", 6379)));
    seedStore(*pub, seeds, "trunks:seed-", size);
    baseSubscribers = publish(*pub, makeEvent("warm", 0, size));
  }
  std::unique_ptr<RespConn> sentinel;
  if (long sp = args.num("sentinel-port", 0); sp > 0)
    sentinel = std::make_unique<RespConn>(sio, host, int(sp));
  long rss0 = serverPid ? vmRssKb(serverPid) : -1;
  long fds0 = serverPid ? fdCount(serverPid) : -1;
  long redisConns0 = pub ? connectedClients(*pub) : -1;
  long sentinelConns0 = sentinel ? connectedClients(*sentinel) : -1;
  long redisRss0 = redisPid ? vmRssKb(redisPid) : -1;
  long redisMem0 = pub ? redisUsedMemory(*pub) : -1;

  Fleet fleet(cfg);
  const int64_t t0 = realtimeNs();
  fleet.start();
  const int64_t readyDeadline = t0 + int64_t(args.real("ready-timeout", 120) * 1e9);
  // A client that the service leaves without its snapshot would hold the run up to the deadline:
  // give up on the rest once nothing has moved for a while.
  uint64_t seen = 0;
  int64_t lastMove = t0;
  while (fleet.ready() + fleet.failed() < n && realtimeNs() < readyDeadline) {
    sleepMs(2);
    uint64_t now = fleet.ready() + fleet.failed();
    if (now != seen) {
      seen = now;
      lastMove = realtimeNs();
    } else if (realtimeNs() - lastMove > int64_t(args.real("stall-timeout", 15) * 1e9)) {
      break;
    }
  }
  const uint64_t ready = fleet.ready();
  out("clients", double(n));
  if (cfg.maxConnecting > 0 && cfg.maxConnecting < n) out("storm_max_connecting", double(cfg.maxConnecting));
  out("ready", double(ready));
  out("failed", double(fleet.failed()));
  out("stuck", double(n - ready - fleet.failed()));
  {
    std::vector<int64_t> perConn;
    int64_t last = t0;
    int64_t lastSubscribing = t0, lastChallenge = t0;
    std::vector<int64_t> toChallenge, challengeToSubscribing, subscribingToReady;
    for (auto& t : fleet.times()) {
      lastSubscribing = std::max(lastSubscribing, t.subscribing);
      lastChallenge = std::max(lastChallenge, t.challenge);
      if (t.challenge) toChallenge.push_back(t.challenge - t.start);
      if (t.challenge && t.subscribing) challengeToSubscribing.push_back(t.subscribing - t.challenge);
      if (t.subscribing && t.ready) subscribingToReady.push_back(t.ready - t.subscribing);
      if (t.ready == 0) continue;
      perConn.push_back(t.ready - t.start);
      last = std::max(last, t.ready);
    }
    out("storm_total_ms", double(last - t0) / 1e6);
    out("storm_subscribing_ms", double(lastSubscribing - t0) / 1e6);
    if (cfg.proto == Proto::Ws) {
      // Where a client's time goes: upgrade and greeting; credentials to "Subscribing" (token
      // check and API lookup); "Subscribing" to the last snapshot message (Redis).
      out("storm_challenge_ms", double(lastChallenge - t0) / 1e6);
      printSummary("storm_to_challenge_ms", toChallenge, 1e6);
      printSummary("storm_challenge_to_subscribing_ms", challengeToSubscribing, 1e6);
      printSummary("storm_subscribing_to_done_ms", subscribingToReady, 1e6);
    }
    out("storm_rate_per_s", double(ready) / (double(last - t0) / 1e9));
    printSummary("storm_conn_ms", perConn, 1e6);
  }
  std::fflush(stdout);
  if (ready == 0) _exit(1);
  if (args.flag("storm-only")) return 0;

  uint64_t receivers = ready;  // clients that every event reaches
  if (!noRedis) {
    // The subscription starts after the snapshot: wait until Redis counts every subscriber and
    // each of them has received a warm-up event.
    const int64_t deadline = realtimeNs() + 20'000'000'000;
    int64_t subs = 0;
    const std::string warm = makeEvent("warm", 0, size);
    uint64_t warmSeen = 0;
    int64_t warmMoved = realtimeNs();
    while (realtimeNs() < deadline) {
      subs = publish(*pub, warm);
      uint64_t w = fleet.warmConns();
      // Every client has had an event: each is subscribed (Redis counts one subscriber per
      // process in shared mode, so its count cannot say).
      if (w >= ready) break;
      if (w != warmSeen) {
        warmSeen = w;
        warmMoved = realtimeNs();
      } else if (w > 0 && realtimeNs() - warmMoved > 3'000'000'000) {
        break;  // the rest lost their subscription
      }
      sleepMs(20);
    }
    out("subscribers_seen", double(subs - baseSubscribers));
    out("warm_conns", double(fleet.warmConns()));
    receivers = fleet.warmConns();
  }

  // Redis's CPU while the clients sit idle: the base that its cost per published event is
  // taken above (cron, replica and Sentinel pings, the clients it holds).
  const double idleCpu0 = pub ? redisCpuSeconds(*pub) : -1;
  const int64_t idleT0 = realtimeNs();
  sleepMs(args.num("idle-ms", 1500));
  double redisIdleCores = -1;
  if (pub) {
    const double idleCpu1 = redisCpuSeconds(*pub);
    redisIdleCores = (idleCpu1 - idleCpu0) / (double(realtimeNs() - idleT0) / 1e9);
    if (idleCpu0 >= 0 && idleCpu1 >= 0) out("redis_idle_cores", redisIdleCores);
  }
  if (serverPid) {
    long rss1 = vmRssKb(serverPid);
    out("server_rss_before_kb", double(rss0));
    out("server_rss_after_kb", double(rss1));
    out("server_bytes_per_client", double(rss1 - rss0) * 1024.0 / double(ready));
    long fds1 = fdCount(serverPid);
    out("server_fds_before", double(fds0));
    out("server_fds_after", double(fds1));
    out("server_fds_per_client", double(fds1 - fds0) / double(ready));
    const FdKinds k = fdKinds(serverPid, cfg.ep.port(), int(args.num("redis-port", 6379)),
                              int(args.num("sentinel-port", 0)), int(args.num("api-port", 0)));
    out("server_fds_ws", double(k.ws));
    out("server_fds_redis", double(k.redis));
    out("server_fds_sentinel", double(k.sentinel));
    out("server_fds_api", double(k.api));
    out("server_fds_other_tcp", double(k.otherTcp));
    out("server_fds_other", double(k.other));
  }
  if (pub) {
    long c1 = connectedClients(*pub);
    out("redis_conns_before", double(redisConns0));
    out("redis_conns_after", double(c1));
    out("redis_conns_per_client", double(c1 - redisConns0) / double(ready));
  }
  if (sentinel) {
    long c1 = connectedClients(*sentinel);
    out("sentinel_conns_before", double(sentinelConns0));
    out("sentinel_conns_after", double(c1));
    out("sentinel_conns_per_client", double(c1 - sentinelConns0) / double(ready));
  }
  if (redisPid) {
    long r1 = vmRssKb(redisPid);
    out("redis_rss_bytes_per_client", double(r1 - redisRss0) * 1024.0 / double(ready));
  }
  if (pub) out("redis_used_bytes_per_client", double(redisUsedMemory(*pub) - redisMem0) / double(ready));

  // A profiler started on this line samples the throughput phase alone.
  std::printf("phase throughput\n");
  std::fflush(stdout);
  const double tputSecs = args.real("throughput-secs", 5);
  if (tputSecs > 0 && noRedis) {
    // Against a server that streams by itself: only count.
    sleepMs(500);
    uint64_t d0 = fleet.delivered();
    int64_t a = realtimeNs();
    sleepMs(long(tputSecs * 1000));
    uint64_t d1 = fleet.delivered();
    int64_t b = realtimeNs();
    out("throughput_msgs_per_s", double(d1 - d0) / (double(b - a) / 1e9));
  } else if (tputSecs > 0) {
    // Closed loop: at most `window` events (a quarter of them per round trip) not yet delivered
    // to every client.
    const uint64_t windowMsgs = uint64_t(args.num("window-msgs", 100000));
    const uint64_t window = std::max<uint64_t>(4, windowMsgs / receivers);
    closedLoop(fleet, *pub, "throughput", tputSecs, 1.0, window, std::max<uint64_t>(1, window / 4), 0,
               receivers, size, serverPid, redisPid, redisIdleCores);
  }
  // Redis's CPU per published event, with the same publishing at every N: one PUBLISH per round
  // trip, paced, at most 4 events undelivered. The throughput phase's batch shrinks as N grows (25
  // events a round trip at N = 1,000, one at 16,000), and Redis's cost per event with it; and a
  // Redis woken for each of 80 events a second spends more on each than one kept busy by 2,000.
  if (const double costSecs = args.real("cost-secs", 0); costSecs > 0 && !noRedis) {
    closedLoop(fleet, *pub, "cost", costSecs, 0.5, 4, 1, args.real("cost-events-per-s", 25), receivers, size,
               serverPid, redisPid, redisIdleCores);
  }
  std::fflush(stdout);

  const double latSecs = args.real("latency-secs", 5);
  if (latSecs > 0 && !noRedis) {
    const double eventsPerSec = std::max(1.0, args.real("latency-msgs-per-s", 20000) / double(receivers));
    const auto interval = std::chrono::nanoseconds(int64_t(1e9 / eventsPerSec));
    const uint64_t dStart = fleet.delivered();
    gRecord = true;
    fleet.barrier();
    auto start = std::chrono::steady_clock::now();
    auto stop = start + std::chrono::nanoseconds(int64_t(latSecs * 1e9));
    uint64_t published = 0;
    for (auto next = start; next < stop; next += interval) {
      std::this_thread::sleep_until(next);
      publish(*pub, makeEvent(std::to_string(realtimeNs()), 1, size));
      ++published;
    }
    const int64_t drainUntil = realtimeNs() + 3'000'000'000;
    while (fleet.delivered() - dStart < published * receivers && realtimeNs() < drainUntil) sleepMs(5);
    gRecord = false;
    std::vector<int64_t> lat = fleet.takeLatencies();
    out("latency_events_per_s", eventsPerSec);
    out("latency_expected", double(published * receivers));
    printSummary("latency_us", lat, 1e3);
  }
  out("closed_by_peer", double(fleet.closed()));
  std::fflush(stdout);
  // --hold-ms keeps the clients connected after the figures, e.g. while a profiler stops the server.
  sleepMs(args.num("hold-ms", 0));
  _exit(0);  // thousands of sockets and coroutines: let the kernel clean up
}

// Large events: --n viewers (default 20) receive --events events of --event-mib MiB each, at most
// --window of them undelivered; the service's resident memory is sampled throughout, and for
// --settle-secs after the last delivery.
// N live clients, then a master failover through Sentinel: every live view is closed (1011) and
// its client connects again at once and takes a fresh snapshot. The figures are per client, from
// the failover command to live again.
int runRestorm(const Args& args) {
  const size_t n = size_t(args.num("n", 8000));
  const size_t seeds = size_t(args.num("seeds", 10));
  const size_t size = size_t(args.num("size", 300));
  const std::string host = args.str("host", "127.0.0.1");
  const std::string master = args.str("master", "benchmaster");
  const double within = args.real("within-ms", 2000);

  FleetConfig cfg;
  cfg.ep = tcp::endpoint(asio::ip::make_address(host), static_cast<unsigned short>(args.num("port", 0)));
  cfg.n = n;
  cfg.threads = unsigned(args.num("threads", 4));
  cfg.expectSnapshot = seeds;
  cfg.maxConnecting = size_t(args.num("max-connecting", 0));
  cfg.reconnect = true;
  cfg.credsFrame = credentialsFrame(args);

  asio::io_context sio;
  RespConn pub(sio, host, int(args.num("redis-port", 6379)));
  RespConn sentinel(sio, host, int(args.num("sentinel-port", 26379)));
  seedStore(pub, seeds, "trunks:seed-", size);
  // The replica must hold the seeds before it is promoted.
  const std::vector<std::string_view> waitCmd{"WAIT", "1", "5000"};
  pub.command(waitCmd);

  Fleet fleet(cfg);
  const int64_t t0 = realtimeNs();
  fleet.start();
  auto waitFor = [&](const std::function<uint64_t()>& progress, uint64_t goal, double timeoutS) {
    const int64_t deadline = realtimeNs() + int64_t(timeoutS * 1e9);
    uint64_t seen = progress();
    int64_t moved = realtimeNs();
    while (progress() < goal && realtimeNs() < deadline) {
      sleepMs(2);
      if (uint64_t now = progress(); now != seen) {
        seen = now;
        moved = realtimeNs();
      } else if (realtimeNs() - moved > int64_t(args.real("stall-timeout", 15) * 1e9)) {
        break;
      }
    }
  };
  waitFor([&] { return fleet.ready() + fleet.failed(); }, n, args.real("ready-timeout", 120));
  const uint64_t ready = fleet.ready();
  out("clients", double(n));
  out("ready", double(ready));
  out("failed", double(fleet.failed()));
  out("connect_ms", double(realtimeNs() - t0) / 1e6);
  // Every view subscribed: each has had an event.
  const std::string warm = makeEvent("warm", 0, size);
  waitFor(
      [&] {
        publish(pub, warm);
        return fleet.warmConns();
      },
      ready, 20);
  out("warm_conns", double(fleet.warmConns()));
  std::fflush(stdout);
  if (ready == 0) return 1;

  // When Sentinel announces the new master ("+switch-master"): the part of the time that is
  // Sentinel's own promotion, before any client of it can know.
  asio::io_context nio;
  RespConn notices(nio, host, int(args.num("sentinel-port", 26379)));
  const std::vector<std::string_view> sub{"SUBSCRIBE", "+switch-master"};
  notices.command(sub);
  auto switched = std::async(std::launch::async, [&notices] {
    notices.read();
    return realtimeNs();
  });
  const int64_t tf = realtimeNs();
  const std::vector<std::string_view> failover{"SENTINEL", "FAILOVER", master};
  const RespReply& r = sentinel.command(failover);
  if (r.type == '-') {
    std::fprintf(stderr, "SENTINEL FAILOVER: %.*s\n", int(r.item.str.size()), r.item.str.data());
    return 1;
  }
  out("failover_reply_ms", double(realtimeNs() - tf) / 1e6);
  waitFor([&] { return fleet.back(); }, ready, args.real("back-timeout", 60));
  const int64_t end = realtimeNs();
  int64_t ts = 0;
  if (switched.wait_for(std::chrono::seconds(1)) == std::future_status::ready) {
    ts = switched.get();
    out("switch_master_ms", double(ts - tf) / 1e6);
  } else {
    notices.shutdown();  // no announcement: the reader ends
    switched.wait();
  }

  std::vector<int64_t> closedAt, subscribing, live, afterSwitch, attempts;
  size_t inTime = 0;
  for (size_t i = 0; i < n; ++i) {
    const ConnTimes& first = fleet.times()[i];
    const ConnTimes& again = fleet.againTimes()[i];
    if (first.closed) closedAt.push_back(first.closed - tf);
    if (again.attempts) attempts.push_back(again.attempts);
    if (again.ready == 0) continue;
    subscribing.push_back(again.subscribing - tf);
    live.push_back(again.ready - tf);
    if (ts) afterSwitch.push_back(again.ready - ts);
    if (double(again.ready - tf) / 1e6 <= within) ++inTime;
  }
  out("closed", double(fleet.closed()));
  out("closed_1011", double(fleet.closed1011()));
  out("back", double(fleet.back()));
  out("never_back", double(ready - fleet.back()));
  out("retries", double(fleet.retries()));
  out("back_within_ms", within);
  out("back_within", double(inTime));
  out("waited_ms", double(end - tf) / 1e6);
  printSummary("closed_ms", closedAt, 1e6);
  printSummary("subscribing_ms", subscribing, 1e6);
  printSummary("live_ms", live, 1e6);
  if (ts) printSummary("live_after_switch_ms", afterSwitch, 1e6);
  printSummary("attempts", attempts, 1);
  std::fflush(stdout);
  return 0;
}

int runLarge(const Args& args) {
  const size_t n = size_t(args.num("n", 20));
  const size_t size = size_t(args.real("event-mib", 20) * 1048576);
  const uint64_t events = uint64_t(args.num("events", 20));
  const uint64_t window = uint64_t(std::max(1L, args.num("window", 1)));
  const long serverPid = args.num("server-pid", 0);
  const std::string host = args.str("host", "127.0.0.1");
  asio::io_context sio;
  RespConn pub(sio, host, int(args.num("redis-port", 6379)));
  seedStore(pub, 0, "", size);  // no snapshot: the figure is the live events'
  // Redis's default bound on a subscriber's output buffer (32 MB) holds one such event at a time
  // and closes a subscription that lags by two; the figure is the service's, so the bound is
  // lifted for the run and put back after it.
  const std::vector<std::string_view> getLimit{"CONFIG", "GET", "client-output-buffer-limit"};
  const RespReply& got = pub.command(getLimit);
  const std::string limits(got.elements.size() == 2 ? got.elements[1].str : std::string_view());
  const std::vector<std::string_view> lift{"CONFIG", "SET", "client-output-buffer-limit", "pubsub 0 0 0"};
  pub.command(lift);
  FleetConfig cfg;
  cfg.ep = tcp::endpoint(asio::ip::make_address(host), static_cast<unsigned short>(args.num("port", 0)));
  cfg.n = n;
  cfg.threads = unsigned(args.num("threads", 4));
  cfg.credsFrame = credentialsFrame(args);
  Fleet fleet(cfg);
  fleet.start();
  for (int64_t until = realtimeNs() + 30'000'000'000;
       fleet.ready() + fleet.failed() < n && realtimeNs() < until;) {
    sleepMs(5);
  }
  const std::string warm = makeEvent("warm", 0, 300);
  for (int64_t until = realtimeNs() + 20'000'000'000; fleet.warmConns() < n && realtimeNs() < until;) {
    publish(pub, warm);
    sleepMs(20);
  }
  out("large_viewers", double(fleet.warmConns()));
  out("large_event_bytes", double(size));
  sleepMs(1000);
  const long idle = vmRssKb(serverPid);
  std::atomic<long> peak{idle};
  std::atomic<bool> sampling{true};
  std::thread sampler([&] {
    while (sampling) {
      peak = std::max(peak.load(), vmRssKb(serverPid));
      sleepMs(5);
    }
  });
  const std::string ev = makeEvent("1", 1, size);
  const uint64_t d0 = fleet.delivered();
  uint64_t published = 0;
  const int64_t t0 = realtimeNs();
  int64_t lastMove = t0;
  uint64_t seen = 0;
  for (;;) {
    const uint64_t got = fleet.delivered() - d0;
    if (got >= events * n) break;
    if (got != seen) {
      seen = got;
      lastMove = realtimeNs();
    } else if (realtimeNs() - lastMove > 30'000'000'000) {
      break;
    }
    if (published < events && published * n < got + window * n) {
      publish(pub, ev);
      ++published;
    } else {
      sleepMs(1);
    }
  }
  const int64_t last = realtimeNs();
  const long atLast = vmRssKb(serverPid);
  const int64_t settle = int64_t(args.real("settle-secs", 10) * 1e9);
  int64_t backAt = -1;
  long after = atLast;
  while (realtimeNs() - last < settle) {
    after = vmRssKb(serverPid);
    if (backAt < 0 && double(after) <= double(idle) * 1.1) backAt = realtimeNs() - last;
    sleepMs(20);
  }
  sampling = false;
  sampler.join();
  if (!limits.empty()) {
    const std::vector<std::string_view> restore{"CONFIG", "SET", "client-output-buffer-limit", limits};
    pub.command(restore);
  }
  out("large_events", double(events));
  out("large_published", double(published));
  out("large_delivered", double(fleet.delivered() - d0));
  out("large_secs", double(last - t0) / 1e9);
  out("large_rss_idle_kb", double(idle));
  out("large_rss_peak_kb", double(peak));
  out("large_copies_at_peak", double(peak - idle) * 1024.0 / double(n * size));
  out("large_rss_at_last_kb", double(atLast));
  out("large_rss_after_kb", double(after));
  out("large_rss_after_of_idle", double(after) / double(idle));
  out("large_back_within_10pct_ms", backAt < 0 ? -1.0 : double(backAt) / 1e6);
  std::fflush(stdout);
  sleepMs(args.num("hold-ms", 0));  // viewers still connected, e.g. while a profiler stops the server
  _exit(0);
}

int runSnapshot(const Args& args) {
  const size_t keys = size_t(args.num("keys", 10000));
  const size_t size = size_t(args.num("size", 300));
  const int reps = int(args.num("reps", 5));
  const std::string host = args.str("host", "127.0.0.1");
  asio::io_context sio;
  RespConn c(sio, host, int(args.num("redis-port", 6379)));
  seedStore(c, keys, "trunks:snap-", size);

  std::vector<int64_t> floor, fromSubscribing, fromConnect;
  for (int i = 0; i < reps; ++i) {
    int64_t a = realtimeNs();
    const std::vector<std::string_view> keysCmd{"KEYS", kPattern};
    const RespReply& kr = c.command(keysCmd);
    std::vector<std::string> names;
    for (auto& e : kr.elements) names.emplace_back(e.str);
    std::vector<std::string_view> mget{"MGET"};
    for (auto& s : names) mget.push_back(s);
    const RespReply& mr = c.command(mget);
    int64_t b = realtimeNs();
    if (mr.elements.size() != keys) throw std::runtime_error("MGET gave a short answer");
    floor.push_back(b - a);
  }
  FleetConfig cfg;
  cfg.proto = Proto::Ws;
  cfg.ep = tcp::endpoint(asio::ip::make_address(host), static_cast<unsigned short>(args.num("port", 0)));
  cfg.n = 1;
  cfg.threads = 1;
  cfg.expectSnapshot = keys;
  cfg.credsFrame = credentialsFrame(args);
  std::vector<std::unique_ptr<Fleet>> keep;  // closed only at exit, like the rest of the run
  for (int i = 0; i < reps; ++i) {
    keep.push_back(std::make_unique<Fleet>(cfg));
    Fleet& f = *keep.back();
    f.start();
    const int64_t deadline = realtimeNs() + 30'000'000'000;
    while (f.ready() + f.failed() == 0 && realtimeNs() < deadline) sleepMs(1);
    if (f.ready() == 0) {
      std::fprintf(stderr, "snapshot client got no full snapshot\n");
      _exit(1);
    }
    const ConnTimes& t = f.times()[0];
    fromSubscribing.push_back(t.ready - t.subscribing);
    fromConnect.push_back(t.ready - t.start);
  }
  out("snapshot_keys", double(keys));
  printSummary("snapshot_floor_ms", floor, 1e6);
  printSummary("snapshot_server_ms", fromSubscribing, 1e6);
  printSummary("snapshot_server_connect_ms", fromConnect, 1e6);
  seedStore(c, 0, "", size);
  std::fflush(stdout);
  _exit(0);
}

}  // namespace bench
