#pragma once
// One RESP2 connection over TCP: hiredis's reader as the codec, Asio for the I/O.
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "lib/base/host_port.hpp"
#include "lib/base/result.hpp"
#include "lib/redis/client.hpp"

struct redisReader;

namespace realtime::redis {

// "host:port" -> host (brackets of an IPv6 host removed) and port; errors name the address.
Result<text::HostPort> SplitAddr(std::string_view addr);
// host and port -> "host:port", an IPv6 host in brackets.
inline std::string JoinAddr(std::string_view host, std::string_view port) {
  return text::JoinHostPort(host, port);
}

// The client's own lines on standard error, outside the leveled log: one write(2) each.
void WriteStderrLine(std::string_view line);

// Encodes a command in RESP2 (an array of bulk strings, as hiredis's formatter writes it): one
// allocation and no formatted print per argument, for MGETs of thousands of keys.
class Command {
 public:
  explicit Command(std::span<const std::string> args);
  explicit Command(std::span<const std::string_view> args);
  Command(const Command&) = delete;
  Command& operator=(const Command&) = delete;
  std::string_view bytes() const { return data_; }

 private:
  template <class Args>
  void encode(const Args& args);
  std::string data_;
};

// Server replies that mean "try again" rather than a fault of the command.
bool IsRetryableReplyError(std::string_view text);

// What the reader's callbacks build besides Reply trees (the reader's private data).
struct ReaderTarget {
  ItemSink* sink = nullptr;  // takes the items of a root array instead (Conn::collectItems)
  // A large bulk string read straight from the socket: hiredis is then fed an empty one in its
  // place, and this text takes that one's place once `bulkReady`.
  std::string bulk;
  size_t bulkFilled = 0;
  bool bulkReading = false;
  bool bulkReady = false;
};

class Conn : public std::enable_shared_from_this<Conn> {
 public:
  using Clock = std::chrono::steady_clock;

  explicit Conn(asio::any_io_executor executor, std::string addr);
  ~Conn();
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  const std::string& addr() const { return addr_; }
  bool isOpen() const { return open_; }

  // TCP connect within `timeout`, then TCP_NODELAY and keep-alive with the given period.
  asio::awaitable<Status> connect(std::chrono::milliseconds timeout, std::chrono::seconds keepAlive);
  // Writes all bytes within `timeout`; the connection is closed on failure.
  asio::awaitable<Status> write(std::string_view bytes, std::chrono::milliseconds timeout);
  // Writes `bytes` at once, never waiting, beside a read in progress: Written; WouldBlock when
  // nothing fitted into the socket's buffer; Failed (the connection closed) on an error or when
  // only a part fitted, since the rest cannot follow without waiting.
  enum class TryWrite { Written, WouldBlock, Failed };
  TryWrite tryWrite(std::string_view bytes);
  // Reads one whole reply. timeout 0: no limit. On failure the connection is closed, except
  // after a time-out when `keepOnTimeout` (nothing was consumed, so it stays usable).
  asio::awaitable<Result<Reply>> read(std::chrono::milliseconds timeout, bool keepOnTimeout = false);
  // Until called again with nullptr, the items of the next array replies go to `sink` instead of
  // their Reply's elements.
  void collectItems(ItemSink* sink) { target_.sink = sink; }
  // Whether the last failure of read() was its time limit.
  bool timedOut() const { return timedOut_; }
  // A whole reply already received and buffered, or nullopt; never touches the socket.
  Result<std::optional<Reply>> readBuffered() { return takeBuffered(); }

  // write + read of one command; a server error reply comes back as a Reply.
  asio::awaitable<Result<Reply>> roundTrip(std::string_view bytes, std::chrono::milliseconds writeTimeout,
                                           std::chrono::milliseconds readTimeout);

  // Whether the peer hung up or the socket failed, even behind unread data; never blocks.
  bool peerHungUp();

  // Closes the socket; pending operations end with an error.
  void close();

  // The master moved away from this connection, which stays open to be read to its end: a
  // waiting read() ends as at its time limit (kept with `keepOnTimeout`).
  void supersede();
  bool superseded() const { return superseded_; }

  Clock::time_point lastUsed = Clock::now();
  // When bytes last came in from the socket.
  Clock::time_point lastFed{};
  // A connection to the master (as opposed to a Sentinel): closed when the master moves.
  bool toMaster = false;
  // A connection to a replica (subscriptions, and questions about them): closed at any switch of
  // the master, which reconfigures the replicas too.
  bool toReplica = false;
  // A subscription whose deliveries must all be read: at a master switch it is superseded
  // (above) instead of closed.
  bool drainAtSwitch = false;

 private:
  void armTimer(std::chrono::milliseconds timeout);
  void disarmTimer();
  void startTimer();
  Error ioError(std::string_view what, const boost::system::error_code& ec) const;
  // A reply already buffered, or nullopt; a protocol error closes the connection.
  Result<std::optional<Reply>> takeBuffered();
  // Gives back the reader's storage once every byte fed to it has been parsed.
  void releaseParsed();
  // When the reader waits for a large bulk string: its bytes so far move to target_.bulk, which
  // the socket then fills directly (one copy of a large value, not the reader's and the reply's).
  bool startDirectBulk();
  // target_.bulk complete: hiredis gets the empty stand-in; false on a bad terminator.
  bool finishDirectBulk();

  std::string addr_;
  asio::ip::tcp::socket socket_;
  asio::steady_timer timer_;
  Clock::time_point deadline_ = Clock::time_point::max();
  Clock::time_point timerExpiry_;
  uint64_t timerGen_ = 0;
  bool timerArmed_ = false;
  bool timedOut_ = false;
  bool open_ = false;
  bool superseded_ = false;
  redisReader* reader_;
  ReaderTarget target_;
};

// Turns a subscription reply into a Message; nullopt for a reply of another shape.
std::optional<Message> ToMessage(Reply&& reply);

}  // namespace realtime::redis
