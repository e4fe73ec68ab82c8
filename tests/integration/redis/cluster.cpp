/*
 * Starts redis-server and Sentinel processes on loopback ports, waits for them to find one
 * another, and drives them over blocking hiredis connections. Construction picks the ports first,
 * because the servers' arguments and the Sentinel configs refer to them, then starts master,
 * replicas and Sentinels in that order. Waiting is done by polling through Eventually, and queries
 * go through command, which opens a new connection per call and picks the password by port. Ports
 * and pids are kept side by side: a port of 0 means the server was not asked for, and a pid of -1
 * that no process is running under it.
 */
#include "tests/integration/redis/cluster.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <hiredis/hiredis.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <stdexcept>
#include <thread>

extern char** environ;

namespace realtime::testing {

namespace {

// Copies the reply tree recursively, so the result stays valid after freeReplyObject. Strings are
// copied by length and keep embedded zero bytes; integers, arrays and nil have no string and leave
// str empty.
SyncReply convert(const redisReply* r) {
  SyncReply out;
  out.type = r->type;
  out.integer = r->integer;
  if (r->str != nullptr) out.str.assign(r->str, r->len);
  for (size_t i = 0; i < r->elements; ++i) out.elements.push_back(convert(r->element[i]));
  return out;
}

}  // namespace

// A nil reply and an empty string both have an empty str; only the type tells them apart.
bool SyncReply::isNil() const { return type == REDIS_REPLY_NIL; }

// An exception from pred is not caught here and ends the wait at once, so a predicate that expects
// failures must catch them itself, as the one in waitPing does.
bool Eventually(const std::function<bool()>& pred, std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // One last check after the deadline: a condition that came true during the final sleep still
  // counts, and a limit of zero still tests once.
  return pred();
}

namespace {
// Lowest port of the kernel's range for outgoing connections (where bind(0) also picks).
int ephemeralLow() {
  std::ifstream in("/proc/sys/net/ipv4/ip_local_port_range");
  // Stays 0 when the file cannot be read, which sends FreePort to its bind(0) fallback.
  int low = 0;
  in >> low;
  return low;
}

// Only probes: the socket is closed again before returning, so the port is free for the server but
// not reserved for it.
bool canBind(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  ::close(fd);
  return ok;
}
}  // namespace

// A port below the outgoing-connection range: a port from bind(0) can be taken by any client
// socket of the many parallel tests before the server binds it, and a PING would then reach
// someone else's server.
int FreePort() {
  const int low = ephemeralLow();
  // With a low of 32768 the pick is from 10000 to 32767. The threshold leaves at least 2001
  // candidates (10000 to 12000 when low is 12001); below it, or after 200 taken ports, the kernel
  // chooses instead.
  if (low > 12000) {
    static std::mt19937 rng{std::random_device{}()};
    std::uniform_int_distribution<int> pick(10000, low - 1);
    for (int i = 0; i < 200; ++i) {
      int port = pick(rng);
      if (canBind(port)) return port;
    }
  }
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // sin_port is still zero here, which asks the kernel for a port; getsockname then reads back
  // which one it gave.
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0)
    throw std::runtime_error("bind port 0");
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  return ntohs(addr.sin_port);
}

Cluster::Cluster(ClusterOptions options) : options_(options) {
  // Must be a writable array, since mkdtemp replaces the X characters in place.
  char tmpl[] = "/tmp/redis-it-XXXXXX";
  if (::mkdtemp(tmpl) == nullptr) throw std::runtime_error("mkdtemp");
  dir_ = tmpl;
  masterPort_ = FreePort();
  if (options_.replica) replicaPort_ = FreePort();
  if (options_.replica && options_.secondReplica) replica2Port_ = FreePort();
  for (int i = 0; i < options_.sentinels; ++i) sentinelPorts_.push_back(FreePort());

  if (options_.startMaster) startServer(masterPort_, {}, "master", masterPid_);
  if (options_.replica) {
    startServer(replicaPort_, {"--replicaof", "127.0.0.1", std::to_string(masterPort_)}, "replica",
                replicaPid_);
  }
  if (replica2Port_ != 0) {
    startServer(replica2Port_, {"--replicaof", "127.0.0.1", std::to_string(masterPort_)}, "replica-2",
                replica2Pid_);
  }
  for (int i = 0; i < options_.sentinels; ++i) {
    std::string conf = dir_ + "/sentinel-" + std::to_string(i) + ".conf";
    std::ofstream out(conf);
    // The 2 that ends the monitor line is the quorum: two Sentinels must agree that the master is
    // down. It counts as down for one Sentinel after 1000 ms without a valid answer.
    out << "port " << sentinelPorts_[i] << "\n"
        << "bind 127.0.0.1 -::1\n"
        << "protected-mode no\n"
        << "daemonize no\n"
        << "dir " << dir_ << "\n"
        << "sentinel monitor " << kMasterName << " 127.0.0.1 " << masterPort_ << " 2\n"
        << "sentinel down-after-milliseconds " << kMasterName << " 1000\n"
        << "sentinel failover-timeout " << kMasterName << " 5000\n"
        << "sentinel parallel-syncs " << kMasterName << " 1\n";
    if (!options_.password.empty())
      out << "sentinel auth-pass " << kMasterName << " " << options_.password << "\n";
    if (!options_.sentinelPassword.empty()) out << "requirepass " << options_.sentinelPassword << "\n";
    // Flushes the config to disk before the Sentinel that reads it is started.
    out.close();
    sentinelPids_.push_back(spawn({"/usr/bin/redis-sentinel", conf}, "sentinel-" + std::to_string(i)));
  }
  for (int port : sentinelPorts_) waitPing(port);
  // Without a master the replicas cannot link and the Sentinels cannot discover each other, so
  // this wait is left to startMaster.
  if (options_.startMaster) waitForDeployment();
}

Cluster::~Cluster() {
  // Sentinels go first; left running, they could take the master's shutdown for an outage and
  // begin a failover.
  for (pid_t pid : sentinelPids_) stop(pid);
  stop(replica2Pid_);
  stop(replicaPid_);
  stop(masterPid_);
  std::error_code ec;
  // The error_code overload reports failure without throwing, which a destructor must not do.
  std::filesystem::remove_all(dir_, ec);
}

std::string Cluster::sentinelAddr(int i) const { return "127.0.0.1:" + std::to_string(sentinelPorts_.at(i)); }

pid_t Cluster::spawn(const std::vector<std::string>& args, const std::string& logName) {
  std::vector<char*> argv;
  // The pointers refer to the strings in args, which outlive the posix_spawn call; the list must
  // end with a null pointer.
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  std::string log = dir_ + "/" + logName + ".log";
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
  // File actions run in the order added, so stderr is duplicated from a stdout that already points
  // to the log.
  posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
  pid_t pid = -1;
  int rc = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) throw std::runtime_error("cannot start " + args[0]);
  return pid;
}

// Asks with SIGTERM, polls for up to 5 seconds (250 times 20 ms), then uses SIGKILL. The last step
// also ends a process paused with SIGSTOP, which would not act on SIGTERM until continued. The
// check on pid matters because kill treats 0 and negative values as groups of processes.
void Cluster::stop(pid_t pid) {
  if (pid <= 0) return;
  ::kill(pid, SIGTERM);
  for (int i = 0; i < 250; ++i) {
    if (::waitpid(pid, nullptr, WNOHANG) == pid) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
}

void Cluster::startServer(int port, const std::vector<std::string>& extra, const std::string& name,
                          pid_t& pid) {
  // The servers share one directory, so each needs its own dump file name. The empty save value
  // turns off snapshots, and the zero delay lets a replica's first sync begin without waiting for
  // others.
  std::vector<std::string> args{"/usr/bin/redis-server",
                                "--port",
                                std::to_string(port),
                                "--bind",
                                "127.0.0.1",
                                "--protected-mode",
                                "no",
                                "--save",
                                "",
                                "--appendonly",
                                "no",
                                "--dir",
                                dir_,
                                "--dbfilename",
                                name + ".rdb",
                                "--repl-diskless-sync-delay",
                                "0"};
  if (!options_.password.empty()) {
    // Every server gets masterauth, the master included, so that it can log in to the new master
    // when a failover turns it into a replica.
    args.insert(args.end(), {"--requirepass", options_.password, "--masterauth", options_.password});
  }
  if (!options_.aclUser.empty()) {
    args.insert(args.end(),
                {"--user", options_.aclUser, "on", ">" + options_.aclPassword, "~*", "&*", "+@all"});
  }
  args.insert(args.end(), extra.begin(), extra.end());
  // The pid is stored before the wait, so a master started later through startMaster is still
  // stopped by the destructor if the wait throws.
  pid = spawn(args, name);
  waitPing(port);
}

void Cluster::startMaster() {
  // Also restarts a master ended by killServer, which resets the pid to -1; the port stays the
  // same.
  if (masterPid_ > 0) return;
  startServer(masterPort_, {}, "master", masterPid_);
  waitForDeployment();
}

void Cluster::waitPing(int port) {
  bool up = Eventually([&] {
    try {
      // A refused connection throws and an error reply has other text than PONG; both mean another
      // try.
      return command(port, {"PING"}).str == "PONG";
    } catch (const std::exception&) {
      return false;
    }
  });
  if (!up) throw std::runtime_error("server on port " + std::to_string(port) + " did not come up");
}

// The replica linked and every Sentinel aware of the others and of the replica.
void Cluster::waitForDeployment() {
  std::vector<int> replicas;
  if (options_.replica) replicas.push_back(replicaPort_);
  if (replica2Port_ != 0) replicas.push_back(replica2Port_);
  for (int port : replicas) {
    bool linked = Eventually([&] {
      auto info = command(port, {"INFO", "replication"});
      return info.str.find("master_link_status:up") != std::string::npos;
    });
    if (!linked) throw std::runtime_error("replica did not link");
  }
  int n = static_cast<int>(sentinelPorts_.size());
  bool known = Eventually(
      [&] {
        for (int port : sentinelPorts_) {
          auto peers = command(port, {"SENTINEL", "sentinels", kMasterName});
          // A Sentinel lists its peers without itself, so with three Sentinels each must report
          // two.
          if (static_cast<int>(peers.elements.size()) != n - 1) return false;
          if (command(port, {"SENTINEL", "replicas", kMasterName}).elements.size() < replicas.size())
            return false;
        }
        return true;
      },
      std::chrono::seconds(30));
  if (!known) throw std::runtime_error("sentinels did not discover each other");
}

void Cluster::waitHealthyReplicas(size_t n) {
  // Sentinel describes each replica as a flat list of alternating names and values; a missing name
  // gives an empty string.
  auto field = [](const SyncReply& entry, const std::string& name) {
    for (size_t k = 0; k + 1 < entry.elements.size(); k += 2) {
      if (entry.elements[k].str == name) return entry.elements[k + 1].str;
    }
    return std::string();
  };
  bool healthy = Eventually(
      [&] {
        for (int port : sentinelPorts_) {
          size_t up = 0;
          for (const auto& r : command(port, {"SENTINEL", "replicas", kMasterName}).elements) {
            // Compares the whole flags value, because a replica in trouble carries further flags,
            // as in "slave,s_down", and must not count.
            if (field(r, "flags") == "slave" && field(r, "master-link-status") == "ok") ++up;
          }
          if (up != n) return false;
        }
        return true;
      },
      std::chrono::seconds(30));
  if (!healthy) throw std::runtime_error("sentinels do not list the replicas as healthy");
}

int Cluster::currentMasterPort() {
  auto reply = command(sentinelPorts_.at(0), {"SENTINEL", "get-master-addr-by-name", kMasterName});
  // The answer is an address and a port; anything else, such as nil for an unknown master name,
  // gives -1.
  if (reply.elements.size() != 2) return -1;
  return std::atoi(reply.elements[1].str.c_str());
}

void Cluster::failover() {
  int before = currentMasterPort();
  int expected = before == masterPort_ ? replicaPort_ : masterPort_;
  auto reply = command(sentinelPorts_.at(0), {"SENTINEL", "FAILOVER", kMasterName});
  // A refusal arrives as an error reply whose text is in str, so the exception carries Redis's own
  // reason.
  if (reply.str != "OK") throw std::runtime_error("SENTINEL FAILOVER: " + reply.str);
  bool switched = Eventually(
      [&] {
        for (int port : sentinelPorts_) {
          auto addr = command(port, {"SENTINEL", "get-master-addr-by-name", kMasterName});
          if (addr.elements.size() != 2 || std::atoi(addr.elements[1].str.c_str()) != expected) return false;
        }
        // The Sentinels' answer alone is not enough: the server itself must also report the master
        // role.
        auto role = command(expected, {"ROLE"});
        return !role.elements.empty() && role.elements[0].str == "master";
      },
      std::chrono::seconds(30));
  if (!switched) throw std::runtime_error("failover did not complete");
}

SyncReply Cluster::command(int port, const std::vector<std::string>& args, int db) {
  // Two seconds bound the connect and, through redisSetTimeout, each later read or write, so a
  // paused server ends in an exception and not a hang.
  timeval tv{2, 0};
  redisContext* ctx = redisConnectWithTimeout("127.0.0.1", port, tv);
  if (ctx == nullptr || ctx->err) {
    std::string err = ctx ? ctx->errstr : "out of memory";
    if (ctx) redisFree(ctx);
    throw std::runtime_error("connect " + std::to_string(port) + ": " + err);
  }
  redisSetTimeout(ctx, tv);
  // Sentinels and servers have separate passwords, and the port decides which applies.
  const bool sentinel = std::find(sentinelPorts_.begin(), sentinelPorts_.end(), port) != sentinelPorts_.end();
  const std::string& password = sentinel ? options_.sentinelPassword : options_.password;
  if (!password.empty()) {
    // The AUTH reply is dropped; a rejected login shows up in the result of the command that
    // follows.
    auto* auth = static_cast<redisReply*>(redisCommand(ctx, "AUTH %s", password.c_str()));
    if (auth) freeReplyObject(auth);
  }
  if (db > 0) {
    auto* sel = static_cast<redisReply*>(redisCommand(ctx, "SELECT %d", db));
    if (sel) freeReplyObject(sel);
  }
  std::vector<const char*> argv;
  std::vector<size_t> lens;
  for (const auto& a : args) {
    argv.push_back(a.data());
    lens.push_back(a.size());
  }
  // Passing lengths sends each argument intact, spaces and zero bytes included. An error reply
  // from Redis is returned like any other; only a null reply, meaning the connection failed,
  // throws.
  auto* r = static_cast<redisReply*>(
      redisCommandArgv(ctx, static_cast<int>(args.size()), argv.data(), lens.data()));
  if (r == nullptr) {
    std::string err = ctx->errstr;
    redisFree(ctx);
    throw std::runtime_error("command on " + std::to_string(port) + ": " + err);
  }
  SyncReply out = convert(r);
  freeReplyObject(r);
  redisFree(ctx);
  return out;
}

pid_t* Cluster::pidOf(int port) {
  // Replicas that were not requested have port 0, so without this check a port of 0 would match
  // one of them.
  if (port == 0) return nullptr;
  if (port == masterPort_) return &masterPid_;
  if (port == replicaPort_) return &replicaPid_;
  if (port == replica2Port_) return &replica2Pid_;
  for (size_t i = 0; i < sentinelPorts_.size(); ++i) {
    // Ports and pids of the Sentinels share an index, as the constructor fills both in the same
    // order.
    if (sentinelPorts_[i] == port) return &sentinelPids_[i];
  }
  return nullptr;
}

void Cluster::signalServer(int port, int sig) {
  pid_t* pid = pidOf(port);
  if (pid && *pid > 0) ::kill(*pid, sig);
}

void Cluster::killServer(int port) {
  pid_t* pid = pidOf(port);
  if (!pid || *pid <= 0) return;
  ::kill(*pid, SIGKILL);
  ::waitpid(*pid, nullptr, 0);
  *pid = -1;  // reaped: the destructor must not signal a pid that may be reused
}

long Cluster::unnamedClients(int port, const std::string& type) {
  std::vector<std::string> args{"CLIENT", "LIST"};
  if (!type.empty()) args.insert(args.end(), {"TYPE", type});
  auto list = command(port, args).str;
  long n = 0;
  // An unnamed client shows an empty name field followed by a space. The leading space keeps
  // fields such as lib-name from matching.
  for (size_t pos = 0; (pos = list.find(" name= ", pos)) != std::string::npos; ++pos) ++n;
  // The connection that sent CLIENT LIST is itself unnamed and of type normal, so it is taken off
  // only where it was listed: three matches without a type give 2, three for pubsub stay 3.
  return type.empty() || type == "normal" ? n - 1 : n;
}

void Cluster::publish(int port, const std::string& channel, const std::string& payload) {
  command(port, {"PUBLISH", channel, payload});
}

}  // namespace realtime::testing
