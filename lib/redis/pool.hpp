#pragma once
// The command pool: connections to the master (or to one replica) handed out one command at a
// time, with the retries of a command whose connection failed or that the server asked to be sent
// again.
#include <boost/asio/awaitable.hpp>
#include <memory>
#include <random>
#include <span>
#include <string>
#include <vector>

#include "lib/base/result.hpp"
#include "lib/redis/client.hpp"
#include "lib/redis/waiter.hpp"

namespace realtime::redis {

class Command;
class Conn;
class Resolver;

class Pool {
 public:
  // `node`: the address of the replica whose connections it holds; empty: the master.
  Pool(std::shared_ptr<Resolver> resolver, int size, std::string node = {});
  ~Pool();
  Pool(const Pool&) = delete;
  Pool& operator=(const Pool&) = delete;

  // One command, with the retries; a server error reply comes back as a Reply. With `sink`,
  // the items of an array reply go there instead (see Conn::collectItems).
  asio::awaitable<Result<Reply>> exec(std::span<const std::string> args, ItemSink* sink = nullptr);
  asio::awaitable<Result<Reply>> exec(const Command& cmd, ItemSink* sink);

  int size() const { return size_; }
  // Connections open or being opened, idle ones included.
  int total() const { return total_; }

  // Closes the idle connections and fails the waiters; later commands fail.
  void close();

 private:
  asio::awaitable<Result<std::shared_ptr<Conn>>> acquire();
  void release(std::shared_ptr<Conn> conn);
  std::chrono::milliseconds retryBackoff(int n);

  std::shared_ptr<Resolver> resolver_;
  std::string node_;
  int size_;
  int total_ = 0;
  bool closed_ = false;
  std::vector<std::shared_ptr<Conn>> idle_;
  WaitList waiters_;
  std::mt19937_64 rng_;
};

}  // namespace realtime::redis
