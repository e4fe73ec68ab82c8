#pragma once
// A throw-away Redis deployment on loopback for tests: a master, one or two replicas and Sentinels from the
// Debian packages, each on a free port, all stopped by pid when the object goes.
#include <sys/types.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "lib/redis/client.hpp"

namespace realtime::testing {

struct ClusterOptions {
  bool startMaster = true;
  bool replica = true;
  bool secondReplica = false;  // one more replica (with `replica`)
  int sentinels = 3;
  // requirepass on the servers (the default user's password), and an ACL user with all rights
  // when aclUser is set; requirepass on the Sentinels. The fixture's own commands authenticate.
  std::string password;
  std::string aclUser;
  std::string aclPassword;
  std::string sentinelPassword;
};

// A reply of the tests' own blocking client (hiredis's synchronous context).
struct SyncReply {
  int type = 0;  // REDIS_REPLY_*
  std::string str;
  long long integer = 0;
  std::vector<SyncReply> elements;
  bool isNil() const;
};

class Cluster {
 public:
  static constexpr const char* kMasterName = "mymaster";

  explicit Cluster(ClusterOptions options = {});
  ~Cluster();
  Cluster(const Cluster&) = delete;
  Cluster& operator=(const Cluster&) = delete;

  int masterPort() const { return masterPort_; }
  int replicaPort() const { return replicaPort_; }
  int secondReplicaPort() const { return replica2Port_; }
  std::string sentinelAddr(int i = 0) const;
  int sentinelPort(int i = 0) const { return sentinelPorts_.at(i); }
  const std::string& dir() const { return dir_; }

  // Starts the master when it was left out at construction.
  void startMaster();
  // The port that the first Sentinel names as master now.
  int currentMasterPort();
  // Waits until every Sentinel lists `n` replicas of the current master up and linked to it.
  void waitHealthyReplicas(size_t n);
  // SENTINEL FAILOVER, then waits until every Sentinel names the other server and it is master.
  void failover();

  // Connections on a server or Sentinel that carry no client name (those of the code under test:
  // Sentinels name theirs), optionally of one TYPE, less the fixture's own.
  long unnamedClients(int port, const std::string& type = "");

  // Sends `sig` to the redis-server or Sentinel on `port` (SIGSTOP / SIGCONT to make it stop answering).
  void signalServer(int port, int sig);
  // SIGKILL to the server or Sentinel on `port`, returning once the process is reaped: only then
  // are all its sockets closed. The kernel releases a dying process's descriptors in no set order,
  // so its listener may still complete a handshake after its other connections have been reset.
  void killServer(int port);

  // One command on a server, blocking; throws when the server cannot be reached.
  SyncReply command(int port, const std::vector<std::string>& args, int db = 0);
  void publish(int port, const std::string& channel, const std::string& payload);

 private:
  pid_t* pidOf(int port);
  pid_t spawn(const std::vector<std::string>& args, const std::string& logName);
  void stop(pid_t pid);
  void startServer(int port, const std::vector<std::string>& extra, const std::string& name, pid_t& pid);
  void waitPing(int port);
  void waitForDeployment();

  ClusterOptions options_;
  std::string dir_;
  int masterPort_ = 0;
  int replicaPort_ = 0;
  int replica2Port_ = 0;
  std::vector<int> sentinelPorts_;
  pid_t masterPid_ = -1;
  pid_t replicaPid_ = -1;
  pid_t replica2Pid_ = -1;
  std::vector<pid_t> sentinelPids_;
};

// Polls `pred` every 20 ms until it holds or `limit` passes; false when it never held.
bool Eventually(const std::function<bool()>& pred,
                std::chrono::milliseconds limit = std::chrono::seconds(20));

// A free loopback TCP port (bound once and released).
int FreePort();

// Client settings that reach `cluster`'s master through its first Sentinel.
inline redis::Options OptionsFor(const Cluster& cluster) {
  redis::Options opt;
  opt.masterName = Cluster::kMasterName;
  opt.sentinelAddrs = {cluster.sentinelAddr(0)};
  return opt;
}

}  // namespace realtime::testing
