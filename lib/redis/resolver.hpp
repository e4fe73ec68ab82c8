#pragma once
// Finding the master through Redis Sentinel, following its switches, and dialing it: the part of
// a client that every one of its connections to the master goes through.
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "lib/base/result.hpp"
#include "lib/redis/client.hpp"
#include "lib/redis/waiter.hpp"

namespace realtime::redis {

class Conn;

inline constexpr std::string_view kAllSentinelsDown =
    "redis: all sentinels specified in configuration are unreachable";

Error ClosedError();

// The replicas in a reply to SENTINEL replicas that can serve subscriptions ("host:port", sorted):
// not flagged s_down, o_down or disconnected, and with their link to the master not in error.
// When there is none, `why` says so.
std::vector<std::string> HealthyReplicas(const Reply& reply, std::string& why);

class Resolver : public std::enable_shared_from_this<Resolver> {
 public:
  // `dialBudget`: failed dials in a row after which dialing on demand stops and one attempt a
  // second goes on in the background until one succeeds. `spread`: which of the healthy replicas
  // this resolver's subscriptions start from (with Options::subscribeReplicas).
  Resolver(asio::any_io_executor ex, Options opt, int dialBudget, int spread = 0);
  ~Resolver();
  Resolver(const Resolver&) = delete;
  Resolver& operator=(const Resolver&) = delete;

  const asio::any_io_executor& executor() const { return ex_; }
  const Options& options() const { return opt_; }
  bool closed() const { return closed_; }

  // A new connection to the current master, authenticated and with the database selected; closed
  // by the resolver when the master moves. Fails at once with the last error while dials are
  // backed off.
  asio::awaitable<Result<std::shared_ptr<Conn>>> dialMaster();

  // A connection for a subscription read by Receive: with Options::subscribeReplicas to a
  // healthy replica (this resolver's own first, then the others), else to the master.
  asio::awaitable<Result<std::shared_ptr<Conn>>> dialSubscriber();

  // A new connection to the replica at `addr`, authenticated and with the database selected;
  // closed by the resolver at any switch of the master.
  asio::awaitable<Result<std::shared_ptr<Conn>>> dialReplica(const std::string& addr);

  // The master's address through the Sentinels (one lookup at a time; callers that come
  // meanwhile take the same answer).
  asio::awaitable<Result<std::string>> masterAddr();

  // The master's address last learnt (a lookup or a "+switch-master"), and how many times it has
  // changed since the first: "" and 0 before the first lookup.
  const std::string& currentMaster() const { return masterAddr_; }
  uint64_t masterMoves() const { return masterMoves_; }

  // Closes every connection the resolver made, master connections included; later dials fail.
  void close();

 private:
  struct LookupGuard;

  asio::awaitable<Result<std::shared_ptr<Conn>>> dialOnce();
  asio::awaitable<Result<std::string>> lookupMaster();
  asio::awaitable<Result<std::string>> askMaster(Conn& conn);
  asio::awaitable<Status> authSentinel(Conn& conn);
  asio::awaitable<Status> prepareNode(Conn& conn);
  asio::awaitable<void> askReplicas(std::shared_ptr<Conn> conn);
  std::vector<std::string> replicaCandidates();
  void noteSubscriberNode(bool onReplica, const std::string& why) const;
  asio::awaitable<void> useSentinel(std::shared_ptr<Conn> conn, std::string addr);
  asio::awaitable<void> discoverSentinels();
  static asio::awaitable<void> watchSwitches(std::shared_ptr<Resolver> self, uint64_t gen, std::string addr);
  static asio::awaitable<void> backgroundDial(std::shared_ptr<Resolver> self);
  void onSwitchNotice(std::string_view payload);
  void switchMaster(const std::string& addr);
  void dropSentinel();
  void noteDialFailure(const Error& err);
  void track(const std::shared_ptr<Conn>& conn);

  asio::any_io_executor ex_;
  Options opt_;
  int dialBudget_;
  int spread_;
  bool closed_ = false;

  std::vector<std::string> sentinels_;
  std::shared_ptr<Conn> sentinelConn_;
  std::shared_ptr<Conn> watchConn_;
  std::string sentinelAddr_;
  uint64_t sentinelGen_ = 0;
  std::string masterAddr_;
  uint64_t masterMoves_ = 0;
  bool lookupBusy_ = false;
  WaitList lookupWaiters_;
  std::optional<Result<std::string>> lookupResult_;

  // With Options::subscribeReplicas: the healthy replicas of the last lookup and, when there was
  // none, why; replicas that could not be reached, left out until the time given.
  std::vector<std::string> replicas_;
  std::string replicasWhy_ = "no lookup yet";
  std::map<std::string, std::chrono::steady_clock::time_point> shunned_;

  int dialErrors_ = 0;
  Error lastDialError_;
  bool backgroundDialing_ = false;

  std::vector<std::weak_ptr<Conn>> tracked_;
};

}  // namespace realtime::redis
