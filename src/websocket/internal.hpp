#pragma once
// Package-internal pieces of the WebSocket service: one connection's state, the registry of
// per-connection Redis clients, the snapshot and the live forwarding.
#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "lib/redis/client.hpp"
#include "lib/wsproto/connection.hpp"

namespace realtime::websocket {

namespace asio = boost::asio;

inline constexpr uint16_t kCloseNormal = 1000;
inline constexpr uint16_t kClosePolicyViolation = 1008;
inline constexpr uint16_t kCloseInternalError = 1011;

// How long a close frame of ours may take to go out, and how long the client has to answer the
// close we send when its live view died, before the network connection is cut.
inline constexpr std::chrono::seconds kCloseWriteLimit{1};
inline constexpr std::chrono::seconds kCloseAnswerWait{2};

// One accepted connection. Everything here is touched only on the connection's executor.
struct Session {
  explicit Session(std::shared_ptr<wsproto::Connection> c)
      : conn(std::move(c)), address(conn->RemoteAddress()), closeTimer(conn->get_executor()) {}

  std::shared_ptr<wsproto::Connection> conn;
  std::string address;
  bool cleaningUp = false;  // onClose is closing the Redis client: receive errors are expected
  bool closing = false;     // we sent a close of our own because a live view died
  asio::steady_timer closeTimer;  // cuts the network connection if a close stalls
};

// Per-connection Redis clients, keyed by the connection object; safe for concurrent use.
class RedisPool {
 public:
  std::shared_ptr<redis::Client> find(const std::shared_ptr<wsproto::Connection>& conn);
  void store(const std::shared_ptr<wsproto::Connection>& conn, std::shared_ptr<redis::Client> client);
  // Takes the entry out and hands its client over; nullptr when there was none.
  std::shared_ptr<redis::Client> remove(const std::shared_ptr<wsproto::Connection>& conn);
  size_t size();

 private:
  std::mutex mu_;
  std::map<std::shared_ptr<wsproto::Connection>, std::shared_ptr<redis::Client>, std::owner_less<>> clients_;
};

extern RedisPool redisPool;

std::shared_ptr<redis::Client> getRedisClientByConnection(const std::shared_ptr<wsproto::Connection>& conn);

// "Subscribing", the live subscription (confirmed), the snapshot, then the forwarding task that
// starts with whatever the subscription received meanwhile.
asio::awaitable<void> sendCurrentStateAndUpdate(std::shared_ptr<Session> session, std::string registerChannel);

asio::awaitable<void> sendCurrentState(redis::Client& client, std::string mask, wsproto::Connection& conn);

// Forwards the subscription's items to the client until the subscription ends; `first` is the
// item already received (the subscription's confirmation, normally).
asio::awaitable<void> forwardStateUpdates(std::shared_ptr<redis::Client> client, std::string mask,
                                          std::shared_ptr<Session> session,
                                          std::shared_ptr<redis::Subscription> subscription,
                                          Result<redis::Message> first);

// Sends a close frame of ours and makes sure the network connection goes within `wait`.
asio::awaitable<void> closeWithin(std::shared_ptr<Session> session, uint16_t code,
                                  std::chrono::steady_clock::duration wait);

// The text of a client message as the debug line may show it: the value of every top-level member
// that the credentials decoding takes as the token is masked; a text that is not a JSON object
// is described only by its size.
std::string maskCredentials(std::string_view message);

}  // namespace realtime::websocket
