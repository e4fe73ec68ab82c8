#pragma once
// RFC 6455 server side: the opening handshake checks and the frame reader and writer over an
// Asio TCP socket. Knows nothing of the messages' meaning.
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "lib/base/result.hpp"

namespace realtime::wsproto {

namespace asio = boost::asio;

enum class MessageType { Text, Binary };

struct Message {
  MessageType type = MessageType::Text;
  std::string data;
};

class Connection {
 public:
  virtual ~Connection() = default;

  // Next whole message (fragments joined, no size limit, no UTF-8 check). Pings are answered,
  // pongs skipped, a close frame echoed. Errors carry the texts clients meet, e.g.
  // "websocket: close 1000 (normal)" or "websocket: close 1006 (abnormal closure): unexpected EOF".
  // Only one reader at a time.
  virtual asio::awaitable<Result<Message>> ReadMessage() = 0;

  // One unfragmented, unmasked text frame; whole messages are serialized across all writers of
  // the connection. After a failed write every later write fails at once.
  virtual asio::awaitable<Status> WriteText(std::string message) = 0;

  // Several text frames, queued together and written in order (one gathered write when
  // possible); returns when the last one is written. Same rules as WriteText.
  virtual asio::awaitable<Status> WriteTexts(std::vector<std::string> messages);

  // Sends a close frame of our own (once; no-op if a close was already sent or the network
  // failed). Like the replies to control frames it is given one second, so that a client that
  // stopped reading cannot hold up the clean-up.
  virtual asio::awaitable<void> WriteClose(uint16_t code) = 0;

  // Completes once the peer has hung up (FIN or reset) or the connection was closed, without
  // consuming what the peer sent; for waits during which nobody reads the connection. Ends
  // early, with nothing to report, when its operation is cancelled.
  virtual asio::awaitable<void> WaitPeerGone() = 0;

  // Peer address: "host:port", an IPv6 host in brackets.
  virtual std::string RemoteAddress() const = 0;

  // Closes the network connection; a pending read or write ends with an error.
  virtual void Close() = 0;

  virtual asio::any_io_executor get_executor() const = 0;
};

// Runs the opening handshake on an accepted socket: reads the request, applies the upgrade checks
// in order, and answers 101 or the plain-text refusal. On failure the result's error is the text
// to log (the request has been answered or the socket closed). Errors whose text begins with
// "http: " come from below the upgrade: the client closed before sending a whole request head,
// or sent something that is not HTTP (answered 400, or 431 for a head over 1 MiB or a single
// field over 64 KiB). The socket's executor should be the connection's strand: every operation
// of the Connection must be called from it.
asio::awaitable<Result<std::shared_ptr<Connection>>> Accept(asio::ip::tcp::socket socket);

}  // namespace realtime::wsproto
