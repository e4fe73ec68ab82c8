#pragma once
// Asynchronous Redis client that finds its master through Redis Sentinel, on Asio coroutines.
// RESP2: hiredis's reader parses the replies; commands are written by our own encoder.
//
// A Client is made on one executor (a worker thread's single-threaded I/O context; the clients of
// one executor share its Sentinel resolver and command pool) and all its sockets and background
// work run there; call it from coroutines on that same executor. It opens no connection until a
// command or a subscription needs one, and making it cannot fail.
//
// What a client stands on (the Sentinel lookup, the master-switch watch, the command pool) is
// either its own (NewFailoverClient) or shared by every client of the same executor and settings
// (NewSharedFailoverClient): then the client is a light handle that owns only its subscriptions.
// Either way the client behaves the same to its user.
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "lib/base/result.hpp"

namespace realtime::redis {

namespace asio = boost::asio;
using namespace std::chrono_literals;

struct Options {
  std::string masterName;
  std::vector<std::string> sentinelAddrs;  // "host:port", IPv6 hosts as "[::1]:26379"
  int64_t db = 0;                          // SELECT on each new master connection when > 0
  // AUTH on each new master connection (before SELECT) when `password` is not empty: with the
  // user name when there is one. AUTH on each Sentinel connection when `sentinelPassword` is
  // not empty. Never written to a log line or an error text.
  std::string username;
  std::string password;
  std::string sentinelPassword;
  std::chrono::milliseconds writeTimeout = 3s;
  std::chrono::milliseconds readTimeout = 3s;
  std::chrono::milliseconds sentinelConnectTimeout = 5s;
  std::chrono::milliseconds masterConnectTimeout = 5s;
  std::chrono::seconds keepAlive = std::chrono::minutes(5);
  int maxRetries = 3;
  std::chrono::milliseconds minRetryBackoff = 8ms;
  std::chrono::milliseconds maxRetryBackoff = 512ms;
  int poolSize = 0;  // 0: 10 per usable processor
  std::chrono::milliseconds poolTimeout = 4s;
  std::chrono::milliseconds idleTimeout = std::chrono::minutes(30);
  // Control subscription (the self-restoring queue).
  size_t queueSize = 100;
  std::chrono::milliseconds queueFullWait = 60s;
  std::chrono::milliseconds pingAfterSilence = 3s;
  std::chrono::milliseconds resubscribePause = 100ms;
  // Subscriptions read by Receive (PSubscribe) go to a replica of the master that the Sentinel
  // lists as healthy: the machinery of each executor starts from a replica of its own, so that
  // executors spread over the replicas; the master when none can be had. Commands and the
  // control subscription (PSubscribeQueue) stay on the master.
  bool subscribeReplicas = false;
  // Told, in a line fit for an info log, when subscriptions stop or start again going to
  // replicas (once for the whole process, not per executor).
  std::function<void(const std::string&)> notice;
};

// One RESP2 reply.
struct Reply {
  enum class Type { Nil, String, Status, Integer, Array, Error };
  Type type = Type::Nil;
  std::string str;  // String, Status, Error
  int64_t integer = 0;
  std::vector<Reply> elements;

  bool isString() const { return type == Type::String; }
};

// Takes the items of an array reply one by one, as the reader parses them and while their
// bytes are still in cache, instead of a Reply tree: no string of its own for each item.
class ItemSink {
 public:
  virtual ~ItemSink() = default;
  // The next item: its string value (a view valid only during the call), or nullopt for Nil or
  // a value of another type. Must not throw.
  virtual void Item(std::optional<std::string_view> value) = 0;
  // The items so far do not count: the command is sent once more.
  virtual void Restart() = 0;
};

// One item received on a subscription.
struct Message {
  enum class Kind {
    Notice,   // psubscribe / punsubscribe / subscribe / unsubscribe ... (kind in `notice`)
    Message,  // message / pmessage
    Pong,
  };
  Kind kind = Kind::Notice;
  std::string notice;   // "psubscribe", "unsubscribe", ... for Kind::Notice
  std::string pattern;  // pmessage pattern, or the (un)subscribed pattern/channel
  std::string channel;
  std::string payload;
  int64_t count = 0;  // subscription count of a notice
  // When the bytes that carried it came in from the socket (unset for items not read off one).
  std::chrono::steady_clock::time_point received{};
  // Its place in the stream of a control subscription's queue, from 1 (0: not from one).
  uint64_t seq = 0;
};

// A pattern subscription on a Redis connection of its own, read by a blocking Receive.
// Not self-restoring: once its connection fails, Receive reports the error.
class Subscription {
 public:
  virtual ~Subscription() = default;
  // Next notice or message, without a time limit once the subscription is confirmed; until then
  // (the reply to PSUBSCRIBE) within the read time limit, after which the subscription fails.
  // An error reply of Redis (to PSUBSCRIBE, or to the CLIENT ID sent before it) fails it at once
  // with Redis's own text (ErrorKind::ServerReply).
  // An error when the connection failed or was closed (by Close here, by the client's Close, or
  // by a master switch). If the PSUBSCRIBE could not be sent, the first Receive tries once more
  // to connect and subscribe.
  virtual asio::awaitable<Result<Message>> Receive() = 0;
  // The next item when it was already read from the connection, else nullopt; never waits and
  // makes no system call. A failure seen here is kept for the next Receive.
  virtual std::optional<Message> TryReceive() { return std::nullopt; }
  // Whether Redis no longer serves the subscription (it drops a subscriber that lets too much
  // pile up), even while unread items sit before the end of its connection. Asks Redis on a
  // command connection of the client when the socket itself does not tell; an error with
  // Redis's text when Redis refuses that question (CLIENT LIST), false when it cannot be asked.
  virtual asio::awaitable<Result<bool>> PeerClosed() { co_return false; }
  // Closes its connection; a waiting Receive ends with an error.
  virtual void Close() = 0;
};

// The self-restoring control subscription: keeps its patterns, reconnects and re-subscribes,
// pings after silence and hands published messages over through a bounded queue.
// What a queue's reader sees, told on the queue's executor in the reader's order, so that the
// messages can also go elsewhere without waiting for the queue's consumer.
class QueueTap {
 public:
  virtual ~QueueTap() = default;
  // A message just queued, its `seq` set.
  virtual void Queued(const Message& msg) = 0;
  // The subscription is confirmed; `lastSeq`: the seq of the last message queued before it.
  virtual void Up(uint64_t lastSeq) = 0;
  // The subscription's connection is gone (`why`); messages published until the next Up are lost.
  virtual void Down(const std::string& why) = 0;
};

class Queue {
 public:
  virtual ~Queue() = default;
  // Waits, as long as it takes, for the next published message.
  virtual asio::awaitable<Message> Next() = 0;
  // Whether the subscription's connection is up and its PSUBSCRIBE confirmed; may be read from
  // any thread.
  virtual bool Up() const { return false; }

  // The subscription's breaks: its connection ended after the subscription was confirmed, so what
  // was published until the next confirmed subscription was not received. Read on the client's
  // executor.
  struct Breaks {
    uint64_t count = 0;
    std::chrono::steady_clock::time_point cut{};       // when the last one was noticed
    std::chrono::steady_clock::time_point restored{};  // when it ended; before `cut` while it lasts
    // The last one ended on another master than it began on (a switch: every subscriber had one).
    bool moved = false;
  };
  virtual Breaks BreakHistory() const { return {}; }
  // A point in the stream: sends a PING on the subscription's connection and gives the `seq` of
  // the last message received before its reply. Redis answers in order, so every message
  // published before the PING was sent has then been received. One PING serves every caller
  // that came before it was sent. nullopt when the subscription is not up, breaks before the
  // reply, or `keepWaiting` (asked every 100 ms) says to stop. On the queue's executor.
  virtual asio::awaitable<std::optional<uint64_t>> Mark(std::function<bool()> keepWaiting) {
    (void)keepWaiting;
    co_return std::nullopt;
  }
  // From any thread: the tap is told from then on (Up at once when the subscription is up).
  virtual void SetTap(std::shared_ptr<QueueTap> tap) { (void)tap; }
};

class Client {
 public:
  virtual ~Client() = default;

  // Any command; server error replies come back as a Reply of Type::Error, failures of the
  // connection (after retries) as an Error.
  virtual asio::awaitable<Result<Reply>> Command(std::vector<std::string> args) = 0;

  // Nil reply -> std::nullopt; an error reply -> Error with its text.
  virtual asio::awaitable<Result<std::optional<std::string>>> Get(std::string key) = 0;
  virtual asio::awaitable<Status> SetEx(std::string key, int64_t seconds, std::string value) = 0;
  virtual asio::awaitable<Status> Del(std::string key) = 0;
  virtual asio::awaitable<Result<std::vector<std::string>>> Keys(std::string pattern) = 0;
  // One Reply per key (String, or Nil for a missing key / another type); an error reply
  // (e.g. MGET without keys) -> Error with its text.
  virtual asio::awaitable<Result<std::vector<Reply>>> MGet(std::vector<std::string> keys) = 0;
  // The same with the items handed to `sink` as they come in (KEYS: each key name, MGET: each
  // value); an error or another reply type -> Error.
  virtual asio::awaitable<Status> KeysInto(std::string_view pattern, ItemSink& sink) = 0;
  virtual asio::awaitable<Status> MGetInto(std::span<const std::string_view> keys, ItemSink& sink) = 0;

  // PSUBSCRIBE on a connection of its own (to a replica with `subscribeReplicas`); the result of the command
  // is kept inside the subscription (see Subscription::Receive) so this never fails. Awaiting it returns once
  // the command was sent, or failed to be.
  virtual asio::awaitable<std::shared_ptr<Subscription>> PSubscribe(std::vector<std::string> patterns) = 0;

  // Starts the control subscription for `patterns`; it comes up as soon as Redis can be reached.
  virtual std::shared_ptr<Queue> PSubscribeQueue(std::vector<std::string> patterns) = 0;

  // Closes the client's subscriptions (a waiting Receive fails, the control queue stops) and lets
  // go of its machinery, which closes with its last client; later commands fail with "redis:
  // client is closed". A command already running ends on the connection it has.
  virtual Status Close() = 0;

  virtual asio::any_io_executor get_executor() const = 0;

  // The master as the client's machinery last learnt it: its address ("" before the first
  // lookup) and how many times that address has changed since. Writes acknowledged by the old
  // master may be missing on the new one (Redis replicates asynchronously).
  struct MasterView {
    uint64_t moves = 0;
    std::string addr;
  };
  virtual MasterView Master() const { return {}; }
};

// A client with machinery of its own: its own Sentinel connections, switch watch and pool.
std::shared_ptr<Client> NewFailoverClient(asio::any_io_executor executor, Options options);

// A light client on the machinery shared by all such clients of `executor` with equal options;
// the machinery is made with the first of them and closed with the last.
std::shared_ptr<Client> NewSharedFailoverClient(asio::any_io_executor executor, Options options);

}  // namespace realtime::redis
