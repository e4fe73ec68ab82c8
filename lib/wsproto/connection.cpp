#include "lib/wsproto/connection.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/container/small_vector.hpp>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <chrono>
#include <optional>
#include <span>
#include <vector>

#include "lib/base/time_format.hpp"
#include "lib/wsproto/frame.hpp"
#include "lib/wsproto/upgrade.hpp"

namespace realtime::wsproto {
namespace {

using boost::system::error_code;
using tcp = asio::ip::tcp;
constexpr auto kUseTuple = asio::as_tuple(asio::use_awaitable);
constexpr auto kControlWriteLimit = std::chrono::seconds(1);
constexpr std::size_t kReadChunk = 64 * 1024;
// Unparsed bytes kept between reads up to this size keep their storage; more is freed once used.
constexpr std::size_t kKeptPending = 256;
constexpr std::size_t kCoalesceBelow = 2048;
// Write buffers up to these sizes are kept for the next write; larger ones are freed when idle.
constexpr std::size_t kKeptWriteBuffer = 512;
constexpr std::size_t kKeptPieces = 4;
// What a peer may still send after our close frame before the connection is closed anyway: a
// client that was writing a large message when it was refused finishes it and answers the close.
constexpr auto kDrainTime = std::chrono::seconds(3);
constexpr std::size_t kDrainBytes = 8 << 20;
const Error kCloseSent{"websocket: close sent", ErrorKind::Closed};
const Error kWriteTimeout{"websocket: write timeout", ErrorKind::Timeout};

// A peer that vanished without a FIN (a laptop closed, a NAT entry dropped) is found by the
// kernel's probes, so that its connection ends even while nothing is written to it.
void enableKeepAlive(tcp::socket& socket, const KeepAlive& ka) {
  const int fd = socket.native_handle();
  const int on = 1;
  const int idle = int(std::max<std::chrono::seconds::rep>(1, ka.idle.count()));
  const int interval = int(std::max<std::chrono::seconds::rep>(1, ka.interval.count()));
  const int count = std::max(1, ka.count);
  ::setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
  ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof idle);
  ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &interval, sizeof interval);
  ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &count, sizeof count);
}

std::string tooBigReason(uint64_t limit) { return "message larger than " + std::to_string(limit) + " bytes"; }

std::string formatEndpoint(const tcp::endpoint& ep) {
  auto addr = ep.address();
  if (addr.is_v6() && addr.to_v6().is_v4_mapped()) {
    addr = asio::ip::make_address_v4(asio::ip::v4_mapped, addr.to_v6());
  }
  const std::string port = std::to_string(ep.port());
  return addr.is_v6() ? "[" + addr.to_string() + "]:" + port : addr.to_string() + ":" + port;
}

// After our last bytes (a refusal, a close frame): stop sending, then read and discard what the
// peer still sends until its end of stream, `limit` or `maxBytes`, and only then close, so that
// the kernel does not answer unread data with a reset that can destroy what we sent last.
asio::awaitable<void> drainAndClose(tcp::socket& socket, std::chrono::milliseconds limit,
                                    std::size_t maxBytes) {
  error_code ec;
  socket.shutdown(tcp::socket::shutdown_send, ec);
  // The timer can expire in the same turn as the read that ends the loop: its handler is then
  // queued already, cancel() cannot stop it, and it runs once the socket may be gone. It looks at
  // the shared flag first.
  auto over = std::make_shared<bool>(false);
  asio::steady_timer timer(socket.get_executor(), limit);
  timer.async_wait([&socket, over](error_code e) {
    error_code ignored;
    if (!e && !*over) socket.cancel(ignored);
  });
  char scratch[1024];  // small: every connection of a failover may drain at once
  for (std::size_t read = 0; read <= maxBytes;) {
    auto [err, n] = co_await socket.async_read_some(asio::buffer(scratch), kUseTuple);
    if (err) break;
    read += n;
  }
  *over = true;
  timer.cancel();
  socket.close(ec);
}

// A refused client gets its answer before the close.
asio::awaitable<void> lingeringClose(std::shared_ptr<tcp::socket> socket) {
  co_await drainAndClose(*socket, std::chrono::seconds(1), kDrainBytes);
}

// Socket reads land in one buffer per thread; the parser copies out what it keeps, so an idle
// connection holds no read buffer.
std::span<char> readScratch() {
  thread_local std::unique_ptr<char[]> scratch(new char[kReadChunk]);
  return {scratch.get(), kReadChunk};
}

asio::awaitable<void> answerAndClose(tcp::socket& socket, std::string answer) {
  co_await asio::async_write(socket, asio::buffer(answer), kUseTuple);
  auto owned = std::make_shared<tcp::socket>(std::move(socket));
  asio::co_spawn(owned->get_executor(), lingeringClose(owned), asio::detached);
}

// The completion of a waiting writer, type-erased (move-only).
struct Done {
  virtual ~Done() = default;
  virtual void operator()(error_code ec) = 0;
};
template <class Handler>
struct DoneWith final : Done {
  explicit DoneWith(Handler h) : handler(std::move(h)) {}
  // Resumes the writer inline when it runs on the connection's own I/O context (the usual
  // case), else on its own executor.
  void operator()(error_code ec) override {
    const auto ex = asio::get_associated_executor(handler);
    asio::dispatch(ex, [h = std::move(handler), ec]() mutable { std::move(h)(ec); });
  }
  Handler handler;
};

struct Frame {
  enum class State { Queued, Writing, Done };
  std::string header;
  std::string payload;
  std::vector<Connection::SharedFrames> shared;  // frames framed by the caller, instead of the two above
  std::function<void(Status)> sharedDone;        // a WriteShared's completion, instead of `done`
  State state = State::Queued;
  std::unique_ptr<Done> done;
};
using FramePtr = std::shared_ptr<Frame>;

class WsConnection final : public Connection, public std::enable_shared_from_this<WsConnection> {
 public:
  WsConnection(tcp::socket socket, std::string remote, uint64_t readLimit)
      : socket_(std::move(socket)),
        ex_(socket_.get_executor()),
        remote_(std::move(remote)),
        parser_(readLimit),
        closed_(ex_, std::chrono::steady_clock::time_point::max()) {
    // Reads wait for readability and then take what is there without blocking.
    error_code ec;
    socket_.non_blocking(true, ec);
  }

  asio::awaitable<Result<Message>> ReadMessage() override;
  asio::awaitable<Status> WriteText(std::string message) override;
  asio::awaitable<Status> WriteTexts(std::vector<std::string> messages) override;
  void WriteShared(std::vector<SharedFrames> frames, std::function<void(Status)> done) override;
  asio::awaitable<void> WriteClose(uint16_t code) override;
  std::string RemoteAddress() const override { return remote_; }
  uint16_t CloseCodeSent() const override { return closeCodeSent_; }
  asio::awaitable<void> WaitPeerGone() override;
  void SetReadLimit(uint64_t bytes) override { parser_.SetReadLimit(bytes); }
  void Close() override;
  void Abort() override;
  asio::awaitable<void> WaitClosed() override;
  asio::any_io_executor get_executor() const override { return ex_; }

 private:
  enum class ControlOutcome { Written, Dropped, Failed };
  struct ControlResult {
    ControlOutcome outcome;
    Error error;
  };

  Result<Message> failRead(Error error) {
    readError_ = error;
    return error;
  }

  // The error of a write that failed with `ec`: the connection's first write failure, if any.
  Error writeFailure(const error_code& ec) const {
    return writeError_ ? *writeError_ : Error{"write: " + ec.message(), ErrorKind::ConnectionLost};
  }

  FramePtr makeFrame(Opcode op, std::string payload) {
    auto f = std::make_shared<Frame>();
    f->header = FrameHeader(op, payload.size());
    f->payload = std::move(payload);
    return f;
  }

  // Queues `frames` in order and resumes when the last of them is written (or failed).
  asio::awaitable<error_code> send(std::span<FramePtr> frames);
  asio::awaitable<ControlResult> writeControl(Opcode op, std::string payload);
  // The write's completion. When the I/O context is torn down with a write in flight it is
  // destroyed instead of called: the frames waiting on it must then let go of their writers,
  // or writer and connection would keep each other alive.
  struct WriteDone {
    std::shared_ptr<WsConnection> self;
    WriteDone(std::shared_ptr<WsConnection> s) : self(std::move(s)) {}
    WriteDone(WriteDone&&) = default;
    WriteDone& operator=(WriteDone&&) = delete;
    ~WriteDone() {
      if (self) self->abandonWrites();
    }
    void operator()(error_code ec, std::size_t) {
      auto s = std::move(self);
      s->onWritten(ec);
    }
  };

  void abandonWrites();
  void startWrite();
  void onWritten(error_code ec);
  void complete(const FramePtr& f, error_code ec);
  void expire(const FramePtr& f);
  void failQueued();
  void releaseWriteBuffers();
  static asio::awaitable<void> drain(std::shared_ptr<WsConnection> self);

  tcp::socket socket_;
  asio::any_io_executor ex_;
  std::string remote_;

  // Reading: only one reader at a time. `pending_` holds bytes read past the last event until
  // they are parsed.
  FrameParser parser_;
  std::string pending_;
  std::size_t pendingPos_ = 0;
  std::optional<Error> readError_;

  // Writing: frames wait in `queue_`; everything queued goes out in one gathered write.
  // Inline room for the usual few frames: an idle connection keeps no heap block for them.
  boost::container::small_vector<FramePtr, 2> queue_;
  boost::container::small_vector<FramePtr, 2> writing_;
  std::string coalesced_;
  boost::container::small_vector<asio::const_buffer, kKeptPieces> buffers_;
  struct Piece {
    std::size_t offset, size;
    const std::string* big;  // a payload sent from its own storage, else a range of `coalesced_`
  };
  boost::container::small_vector<Piece, kKeptPieces> pieces_;
  bool writeInFlight_ = false;
  bool closeQueued_ = false;
  uint16_t closeCodeSent_ = 0;
  bool closeWritten_ = false;  // our close frame (or the answer to the client's) is out
  std::optional<Error> writeError_;

  // Closing: after a close frame the socket drains before it is closed.
  bool draining_ = false;
  asio::steady_timer closed_;  // cancelled once the socket is closed
};

asio::awaitable<Result<Message>> WsConnection::ReadMessage() {
  if (readError_) co_return *readError_;
  for (;;) {
    // Closed meanwhile: what the socket still holds is the drain's. The text is that of a read
    // that was waiting when the socket closed.
    if (draining_) {
      const error_code aborted = asio::error::operation_aborted;
      co_return failRead(Error{"read: " + aborted.message(), ErrorKind::Closed});
    }
    FrameEvent ev;
    if (pendingPos_ < pending_.size()) {
      std::string_view in = std::string_view(pending_).substr(pendingPos_);
      ev = parser_.Parse(in);
      pendingPos_ = pending_.size() - in.size();
      if (in.empty()) {
        if (pending_.capacity() > kKeptPending) std::string().swap(pending_);
        pending_.clear();
        pendingPos_ = 0;
      }
    } else {
      const std::span<char> scratch = readScratch();
      error_code ec;
      const std::size_t n = socket_.read_some(asio::buffer(scratch.data(), scratch.size()), ec);
      if (ec == asio::error::would_block || ec == asio::error::try_again) {
        auto [wec] = co_await socket_.async_wait(tcp::socket::wait_read, kUseTuple);
        if (wec) co_return failRead(Error{"read: " + wec.message(), ErrorKind::ConnectionLost});
        continue;
      }
      if (ec == asio::error::eof) {
        co_return failRead(
            Error{CloseErrorText(kCloseAbnormal, "unexpected EOF"), ErrorKind::PeerClosed, kCloseAbnormal});
      }
      if (ec) co_return failRead(Error{"read: " + ec.message(), ErrorKind::ConnectionLost});
      std::string_view in(scratch.data(), n);
      ev = parser_.Parse(in);
      // The scratch buffer is shared with other connections: keep the rest before suspending.
      if (!in.empty()) pending_.assign(in);
    }
    switch (ev.kind) {
      case FrameEvent::Kind::NeedMore:
        break;
      case FrameEvent::Kind::Message:
        co_return Message{ev.messageType, std::move(ev.data)};
      case FrameEvent::Kind::Pong:
        break;
      case FrameEvent::Kind::Ping: {
        ControlResult r = co_await writeControl(Opcode::Pong, std::move(ev.data));
        if (r.outcome == ControlOutcome::Failed) co_return failRead(std::move(r.error));
        break;
      }
      case FrameEvent::Kind::Close: {
        co_await writeControl(Opcode::Close, ClosePayload(ev.closeCode, ""));
        co_return failRead(Error{CloseErrorText(ev.closeCode, ev.data), ErrorKind::PeerClosed, ev.closeCode});
      }
      case FrameEvent::Kind::ProtocolError: {
        co_await writeControl(Opcode::Close, ClosePayload(kCloseProtocolError, ev.data));
        co_return failRead(Error{"websocket: " + ev.data, ErrorKind::ProtocolError, kCloseProtocolError});
      }
      case FrameEvent::Kind::TooBig: {
        const std::string reason = tooBigReason(parser_.ReadLimit());
        co_await writeControl(Opcode::Close, ClosePayload(kCloseMessageTooBig, reason));
        co_return failRead(
            Error{"websocket: read limit exceeded: " + reason, ErrorKind::TooBig, kCloseMessageTooBig});
      }
    }
  }
}

asio::awaitable<Status> WsConnection::WriteText(std::string message) {
  if (writeError_) co_return *writeError_;
  if (closeQueued_) co_return kCloseSent;
  FramePtr frame = makeFrame(Opcode::Text, std::move(message));
  const error_code ec = co_await send(std::span(&frame, 1));
  if (ec) co_return writeFailure(ec);
  co_return Status::Ok();
}

asio::awaitable<Status> WsConnection::WriteTexts(std::vector<std::string> messages) {
  if (writeError_) co_return *writeError_;
  if (closeQueued_) co_return kCloseSent;
  if (messages.empty()) co_return Status::Ok();
  std::vector<FramePtr> frames;
  frames.reserve(messages.size());
  for (auto& m : messages) frames.push_back(makeFrame(Opcode::Text, std::move(m)));
  const error_code ec = co_await send(frames);
  if (ec) co_return writeFailure(ec);
  co_return Status::Ok();
}

void WsConnection::WriteShared(std::vector<SharedFrames> frames, std::function<void(Status)> done) {
  std::optional<Error> refused;
  if (writeError_)
    refused = *writeError_;
  else if (closeQueued_)
    refused = kCloseSent;
  if (refused || frames.empty()) {
    asio::post(ex_, [done = std::move(done), refused = std::move(refused)] {
      done(refused ? Status(*refused) : Status::Ok());
    });
    return;
  }
  auto f = std::make_shared<Frame>();
  f->shared = std::move(frames);
  f->sharedDone = std::move(done);
  queue_.push_back(std::move(f));
  startWrite();
}

asio::awaitable<void> WsConnection::WriteClose(uint16_t code) {
  if (writeError_ || closeQueued_) co_return;
  co_await writeControl(Opcode::Close, ClosePayload(code, ""));
}

// A hang-up behind unread data is not seen by a read-readiness wait, so this polls for it.
asio::awaitable<void> WsConnection::WaitPeerGone() {
  asio::steady_timer timer(ex_);
  for (;;) {
    if (!socket_.is_open()) co_return;
    pollfd p{socket_.native_handle(), POLLRDHUP, 0};
    if (::poll(&p, 1, 0) > 0 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR | POLLNVAL)) != 0) co_return;
    timer.expires_after(std::chrono::milliseconds(250));
    auto [ec] = co_await timer.async_wait(kUseTuple);
    if (ec) co_return;
  }
}

void WsConnection::Close() {
  if (!writeError_) writeError_ = Error{"websocket: use of closed connection", ErrorKind::Closed};
  if (draining_) return;
  error_code ec;
  if (closeWritten_ && !writeInFlight_ && socket_.is_open()) {
    // The close frame went out whole: the peer gets the time to read it and answer.
    draining_ = true;
    socket_.cancel(ec);  // a read waiting here ends now
    asio::co_spawn(ex_, drain(shared_from_this()), asio::detached);
    return;
  }
  socket_.close(ec);
  closed_.cancel();
}

asio::awaitable<void> WsConnection::drain(std::shared_ptr<WsConnection> self) {
  co_await drainAndClose(self->socket_, kDrainTime, kDrainBytes);
  self->draining_ = false;  // a later WaitClosed returns at once
  self->closed_.cancel();
}

void WsConnection::Abort() {
  if (!writeError_) writeError_ = Error{"websocket: use of closed connection", ErrorKind::Closed};
  error_code ec;
  socket_.close(ec);  // a drain under way ends with it
  if (!draining_) closed_.cancel();
}

asio::awaitable<void> WsConnection::WaitClosed() {
  auto self = shared_from_this();
  if (socket_.is_open() || draining_) (void)co_await closed_.async_wait(kUseTuple);
}

asio::awaitable<error_code> WsConnection::send(std::span<FramePtr> frames) {
  auto self = shared_from_this();
  FramePtr last = frames.back();
  auto [ec] = co_await asio::async_initiate<decltype(kUseTuple), void(error_code)>(
      [this, &frames, &last](auto handler) {
        last->done = std::make_unique<DoneWith<decltype(handler)>>(std::move(handler));
        for (auto& f : frames) queue_.push_back(std::move(f));
        startWrite();
      },
      kUseTuple);
  co_return ec;
}

asio::awaitable<WsConnection::ControlResult> WsConnection::writeControl(Opcode op, std::string payload) {
  if (writeError_) co_return ControlResult{ControlOutcome::Failed, *writeError_};
  if (closeQueued_) co_return ControlResult{ControlOutcome::Dropped, kCloseSent};
  if (op == Opcode::Close) {
    closeQueued_ = true;
    if (payload.size() >= 2) closeCodeSent_ = uint16_t(uint8_t(payload[0]) << 8 | uint8_t(payload[1]));
  }
  auto self = shared_from_this();
  FramePtr frame = makeFrame(op, std::move(payload));
  std::weak_ptr<Frame> weak = frame;
  asio::steady_timer timer(ex_, kControlWriteLimit);
  timer.async_wait([self, weak](error_code ec) {
    if (auto f = weak.lock(); f && !ec) self->expire(f);
  });
  const error_code ec = co_await send(std::span(&frame, 1));
  frame.reset();
  timer.cancel();
  if (!ec) {
    if (op == Opcode::Close) closeWritten_ = true;
    co_return ControlResult{ControlOutcome::Written, {}};
  }
  if (ec == asio::error::timed_out) co_return ControlResult{ControlOutcome::Dropped, kWriteTimeout};
  co_return ControlResult{ControlOutcome::Failed, writeFailure(ec)};
}

void WsConnection::startWrite() {
  if (writeInFlight_ || queue_.empty()) return;
  writing_.clear();
  writing_.swap(queue_);

  // Small frames are copied into one block; large payloads go out from their own storage.
  coalesced_.clear();
  auto& pieces = pieces_;
  pieces.clear();
  std::size_t blockStart = 0;
  auto endBlock = [&] {
    if (coalesced_.size() > blockStart)
      pieces.push_back({blockStart, coalesced_.size() - blockStart, nullptr});
    blockStart = coalesced_.size();
  };
  for (auto& f : writing_) {
    f->state = Frame::State::Writing;
    // Shared frames go out from their own storage however small: copying them would cost every
    // connection a buffer of its own.
    for (const auto& shared : f->shared) {
      endBlock();
      pieces.push_back({0, 0, shared.get()});
    }
    if (!f->shared.empty()) continue;
    coalesced_ += f->header;
    if (f->payload.size() < kCoalesceBelow) {
      coalesced_ += f->payload;
    } else {
      endBlock();
      pieces.push_back({0, 0, &f->payload});
    }
  }
  endBlock();
  buffers_.clear();
  for (const auto& p : pieces) {
    buffers_.push_back(p.big ? asio::buffer(*p.big) : asio::buffer(coalesced_.data() + p.offset, p.size));
  }

  writeInFlight_ = true;
  asio::async_write(socket_, buffers_, WriteDone{shared_from_this()});
}

void WsConnection::abandonWrites() {
  // Dropping the waiting writers' handlers destroys their coroutines, which may hold the last
  // references to this connection; the caller still holds one.
  auto writing = std::move(writing_);
  auto queued = std::move(queue_);
  writing_.clear();
  queue_.clear();
  writeInFlight_ = false;
  if (!writeError_) writeError_ = Error{"websocket: connection abandoned", ErrorKind::Closed};
}

void WsConnection::onWritten(error_code ec) {
  writeInFlight_ = false;
  if (ec && !writeError_) writeError_ = writeFailure(ec);
  auto done = std::move(writing_);
  writing_.clear();
  for (auto& f : done) complete(f, ec);
  if (writeError_) {
    failQueued();
    releaseWriteBuffers();
    return;
  }
  startWrite();
  if (!writeInFlight_) releaseWriteBuffers();
}

// An idle connection keeps no copy of its last burst of frames. Strings are swapped out:
// assigning an empty one keeps the capacity (libstdc++ copies a short string into it).
void WsConnection::releaseWriteBuffers() {
  if (coalesced_.capacity() > kKeptWriteBuffer) std::string().swap(coalesced_);
  auto release = [](auto& v, std::size_t inline_) {
    if (v.capacity() > inline_) std::remove_reference_t<decltype(v)>().swap(v);
  };
  release(buffers_, kKeptPieces);
  release(pieces_, kKeptPieces);
  release(writing_, 2);
  release(queue_, 2);
}

void WsConnection::complete(const FramePtr& f, error_code ec) {
  f->state = Frame::State::Done;
  // The writer may run inline here and queue more: callers leave the writer's state settled.
  if (auto d = std::move(f->done)) (*d)(ec);
  if (auto d = std::move(f->sharedDone)) {
    if (!ec) return d(Status::Ok());
    d(writeFailure(ec));
  }
}

void WsConnection::expire(const FramePtr& f) {
  if (f->state == Frame::State::Queued) {
    // Not started yet: leave the stream intact and just give up on this frame.
    queue_.erase(std::remove(queue_.begin(), queue_.end(), f), queue_.end());
    complete(f, asio::error::timed_out);
  } else if (f->state == Frame::State::Writing) {
    // Part of a write under way, usually a gathered one with other writers' frames: cancelling
    // it would cut a frame in two and leave the stream unusable. The frame goes out whole when
    // the client reads; only its writer stops waiting.
    if (auto d = std::move(f->done)) (*d)(asio::error::timed_out);
  }
}

void WsConnection::failQueued() {
  auto pending = std::move(queue_);
  queue_.clear();
  for (auto& f : pending) complete(f, asio::error::broken_pipe);
}

}  // namespace

void Connection::WriteShared(std::vector<SharedFrames>, std::function<void(Status)> done) {
  // Connections without a frame writer of their own (test doubles) take no shared frames.
  asio::post(get_executor(), [done = std::move(done)] {
    done(Error{"websocket: this connection takes no shared frames", ErrorKind::Closed});
  });
}

void AppendTextFrame(std::string& out, std::string_view payload) {
  out += FrameHeader(Opcode::Text, payload.size());
  out += payload;
}

asio::awaitable<Status> Connection::WriteTexts(std::vector<std::string> messages) {
  for (auto& m : messages) {
    Status st = co_await WriteText(std::move(m));
    if (!st) co_return st;
  }
  co_return Status::Ok();
}

namespace {

// The request head's time limit. The timer's handler may run after Accept has returned, so
// what it touches is shared.
struct HeadDeadline {
  asio::cancellation_signal cancel;
  bool expired = false;
  bool over = false;
};

}  // namespace

asio::awaitable<Result<std::shared_ptr<Connection>>> Accept(tcp::socket socket, AcceptOptions options) {
  error_code ec;
  const auto peer = socket.remote_endpoint(ec);
  const std::string remote = ec ? std::string("unknown") : formatEndpoint(peer);
  enableKeepAlive(socket, options.keepAlive);

  auto deadline = std::make_shared<HeadDeadline>();
  asio::steady_timer timer(socket.get_executor());
  if (options.handshakeTimeout.count() > 0) {
    timer.expires_after(options.handshakeTimeout);
    timer.async_wait([deadline](error_code e) {
      if (e || deadline->over) return;
      deadline->expired = true;
      deadline->cancel.emit(asio::cancellation_type::terminal);
    });
  }
  struct EndDeadline {
    EndDeadline(HeadDeadline& d, asio::steady_timer& t) : d(d), t(t) {}
    ~EndDeadline() {
      d.over = true;
      t.cancel();
    }
    HeadDeadline& d;
    asio::steady_timer& t;
  };
  std::optional<EndDeadline> endDeadline(std::in_place, *deadline, timer);

  // The head is read by hand so that a Beast exception never leaves a completion handler.
  std::string buffer;
  std::size_t used = 0;
  RequestParser parser;
  ConfigureParser(parser);
  error_code readErr;
  for (;;) {
    used += FeedParser(parser, std::string_view(buffer).substr(used), readErr, used);
    if (readErr != http::error::need_more) break;
    char chunk[16 * 1024];
    auto [err, n] = co_await socket.async_read_some(
        asio::buffer(chunk), asio::bind_cancellation_slot(deadline->cancel.slot(), kUseTuple));
    if (deadline->expired) {
      // Nothing was upgraded and the client may not even speak HTTP: no answer.
      socket.close(ec);
      co_return Error{"http: request head from " + remote + " not received within " +
                          text::DurationText(options.handshakeTimeout),
                      ErrorKind::Timeout};
    }
    if (err) {
      readErr = err == asio::error::eof ? error_code(http::error::end_of_stream) : err;
      break;
    }
    buffer.append(chunk, n);
  }
  endDeadline.reset();
  if (readErr) {
    if (readErr == http::error::end_of_stream || readErr == asio::error::eof ||
        readErr == asio::error::connection_reset) {
      socket.close(ec);
      co_return Error{"http: connection from " + remote + " closed before a request: " + readErr.message(),
                      ErrorKind::ConnectionLost};
    }
    const unsigned status = readErr == http::error::header_limit ? 431 : 400;
    if (options.onRefused) options.onRefused(status);
    co_await answerAndClose(socket, BadRequestAnswer(status));
    co_return Error{"http: bad request from " + remote + ": " + readErr.message(), ErrorKind::Refused,
                    int(status)};
  }

  auto checked = CheckUpgrade(parser.get());
  if (auto* refusal = std::get_if<Refusal>(&checked)) {
    if (options.onRefused) options.onRefused(refusal->status);
    co_await answerAndClose(socket, RefusalAnswer(refusal->status));
    co_return Error{std::move(refusal->error), ErrorKind::Refused, int(refusal->status)};
  }
  if (buffer.size() > used) {
    socket.close(ec);
    co_return Error{"websocket: client sent data before handshake is complete", ErrorKind::ProtocolError};
  }
  const std::string answer = SwitchingAnswer(AcceptValue(std::get<std::string>(checked)));
  auto [writeErr, written] = co_await asio::async_write(socket, asio::buffer(answer), kUseTuple);
  (void)written;
  if (writeErr) {
    socket.close(ec);
    co_return Error{"write: " + writeErr.message(), ErrorKind::ConnectionLost};
  }
  co_return std::shared_ptr<Connection>(
      std::make_shared<WsConnection>(std::move(socket), remote, options.readLimit));
}

}  // namespace realtime::wsproto
