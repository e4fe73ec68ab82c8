#pragma once
// RFC 6455 server side: the opening handshake checks and the frame reader and writer over an
// Asio TCP socket. Knows nothing of the messages' meaning.
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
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

  // Next whole message (fragments joined, no UTF-8 check). Pings are answered, pongs skipped, a
  // close frame echoed. Errors carry the texts clients meet, e.g. "websocket: close 1000
  // (normal)" or "websocket: close 1006 (abnormal closure): unexpected EOF". A message over the
  // read limit (one frame's announced length, or fragments adding up) is refused before its
  // payload is read: close frame 1009, error "websocket: read limit exceeded: message larger
  // than N bytes". Only one reader at a time. The error's kind is what callers decide on:
  // PeerClosed (a close frame, `code` its code; EOF, 1006), ProtocolError (answered with a close
  // frame of `code`), TooBig (`code` 1009 when a close frame answered it), ConnectionLost (the
  // network), Closed (the connection was closed here).
  virtual asio::awaitable<Result<Message>> ReadMessage() = 0;

  // One unfragmented, unmasked text frame; whole messages are serialized across all writers of
  // the connection. After a failed write (or Close) every later write fails at once with the
  // first failure's text; a writer that sees an error should end its work and let the
  // connection's owner close it.
  virtual asio::awaitable<Status> WriteText(std::string message) = 0;

  // Several text frames, queued together and written in order (one gathered write when
  // possible); returns when the last one is written. Same rules as WriteText.
  virtual asio::awaitable<Status> WriteTexts(std::vector<std::string> messages);

  // Whole frames built once for many connections (see AppendTextFrame) and written from the
  // caller's buffers, without a copy, in order with the connection's other frames. `done` runs on
  // the connection's executor once the last of them is written, or with the failure (never
  // inside this call). Same rules as WriteText.
  using SharedFrames = std::shared_ptr<const std::string>;
  virtual void WriteShared(std::vector<SharedFrames> frames, std::function<void(Status)> done);

  // Sends a close frame of our own (once; no-op if a close was already sent or the network
  // failed). Like the replies to control frames it is given one second, so that a client that
  // stopped reading cannot hold up the clean-up. A control frame still queued when its second
  // is over is dropped; one already being written is left to finish (cutting it off would break
  // the stream for every frame written with it), only its writer stops waiting.
  virtual asio::awaitable<void> WriteClose(uint16_t code) = 0;

  // The code of the close frame this side has queued (its own or the echo of the peer's), 0 while
  // none was, or when it carried no code.
  virtual uint16_t CloseCodeSent() const { return 0; }

  // Completes once the peer has hung up (FIN or reset) or the connection was closed, without
  // consuming what the peer sent; for waits during which nobody reads the connection. Ends
  // early, with nothing to report, when its operation is cancelled.
  virtual asio::awaitable<void> WaitPeerGone() = 0;

  // The largest message ReadMessage accepts, from the next frame on.
  virtual void SetReadLimit(uint64_t bytes) = 0;

  // Peer address: "host:port", an IPv6 host in brackets.
  virtual std::string RemoteAddress() const = 0;

  // Closes the network connection; a pending read or write ends with an error. After a close
  // frame that went out whole, the socket first stops sending and reads and discards what the
  // peer still sends, until its end of stream or a bound of a few seconds and some megabytes, so
  // that the peer reads the close frame before the connection goes: see WaitClosed.
  virtual void Close() = 0;

  // Closes the network connection now, also one that drains after Close.
  virtual void Abort() { Close(); }

  // Completes once the socket is closed (after Close or Abort, and a drain).
  virtual asio::awaitable<void> WaitClosed() { co_return; }

  virtual asio::any_io_executor get_executor() const = 0;
};

// Appends one unfragmented, unmasked text frame carrying `payload` (a server's frames are the
// same bytes for every connection).
void AppendTextFrame(std::string& out, std::string_view payload);

// TCP keep-alive probes: a peer that vanished without a FIN is noticed after about
// idle + count * interval (75 s by default) even while nothing is written to it.
struct KeepAlive {
  std::chrono::seconds idle{15};
  std::chrono::seconds interval{15};
  int count = 4;
};

struct AcceptOptions {
  // The whole request head must arrive within this time; zero means no limit.
  std::chrono::milliseconds handshakeTimeout{std::chrono::seconds(10)};
  // The largest message ReadMessage accepts (see Connection::SetReadLimit).
  uint64_t readLimit = 64 * 1024;
  KeepAlive keepAlive;
  // Told the HTTP status of a refused request (400, 405, 431) before Accept returns; may be empty.
  std::function<void(unsigned status)> onRefused;
};

// Runs the opening handshake on an accepted socket: turns keep-alive on, reads the request,
// applies the upgrade checks in order, and answers 101 or the plain-text refusal. On failure the
// result's error is the text to log (the request has been answered or the socket closed), and its
// kind says what happened: Refused (an upgrade check failed, or the request is not HTTP: `code`
// is the status answered, 400, 405, 431, ...), Timeout (the head did not arrive in time: closed
// without an answer, "http: request head from <host:port> not received within <duration>"),
// ConnectionLost (the client closed before a whole request head, or the 101 could not be
// written), ProtocolError (the client sent data before the 101). The socket's executor is the
// connection's single-threaded I/O context (or a strand): every operation of the Connection
// must be called from it.
asio::awaitable<Result<std::shared_ptr<Connection>>> Accept(asio::ip::tcp::socket socket,
                                                            AcceptOptions options = {});

}  // namespace realtime::wsproto
