#include "lib/redis/conn.hpp"

extern "C" {  // sds.h, which hiredis.h includes too, declares its functions without C linkage
#include <hiredis/sds.h>
}
#include <hiredis/hiredis.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <charconv>
#include <cstring>
#include <tuple>
#include <utility>
#include <vector>

namespace realtime::redis {

namespace {

constexpr size_t kReadChunk = 16 * 1024;
// A reader buffer up to this size is kept across waits; a larger one is freed. None is kept:
// thousands of idle subscriptions would each hold one, and a new one costs one allocation.
constexpr size_t kKeptReaderBuffer = 0;
constexpr size_t kReservedElements = 1024;
// A bulk string at least this long is read from the socket straight into its reply's string,
// which is sized by the announced length up front: up to Redis's own limit for a bulk string
// (proto-max-bulk-len), so that a length no Redis sends cannot make us allocate it.
constexpr size_t kDirectBulk = 256 * 1024;
constexpr size_t kDirectBulkMax = size_t(512) << 20;
constexpr auto kAwait = asio::as_tuple(asio::use_awaitable);

// hiredis builds our Reply directly: one heap object for the whole reply instead of a tree of
// redisReply objects copied afterwards. C callbacks: nothing may throw through them; a null
// result is hiredis's out-of-memory error, which ends the connection.
// Elements come in index order and only once the previous one is complete, so growing the
// parent's list cannot move an element hiredis still builds into.
Reply* placeReply(const redisReadTask* task) {
  if (task->parent != nullptr) {
    auto& elements = static_cast<Reply*>(task->parent->obj)->elements;
    auto idx = static_cast<size_t>(task->idx);
    if (idx >= elements.size()) elements.resize(idx + 1);
    return &elements[idx];
  }
  return new Reply;
}

ReaderTarget& targetOf(const redisReadTask* task) { return *static_cast<ReaderTarget*>(task->privdata); }

// With a sink, an item of the root array goes there and anything nested deeper is dropped: true
// when `task` was dealt with so (its object is then the target).
bool collect(const redisReadTask* task, bool isString, std::string_view text) {
  ReaderTarget& target = targetOf(task);
  if (target.sink == nullptr || task->parent == nullptr) return false;
  if (task->parent->parent == nullptr) target.sink->Item(isString ? std::optional(text) : std::nullopt);
  return true;
}

void* createString(const redisReadTask* task, char* str, size_t len) {
  try {
    ReaderTarget& target = targetOf(task);
    const bool direct = std::exchange(target.bulkReady, false);
    const std::string_view text = direct ? std::string_view(target.bulk) : std::string_view(str, len);
    if (collect(task, task->type == REDIS_REPLY_STRING, text)) {
      if (direct) std::string().swap(target.bulk);
      return &target;
    }
    Reply* r = placeReply(task);
    r->type = task->type == REDIS_REPLY_ERROR    ? Reply::Type::Error
              : task->type == REDIS_REPLY_STATUS ? Reply::Type::Status
                                                 : Reply::Type::String;
    if (direct) {
      r->str.swap(target.bulk);
    } else {
      r->str.assign(str, len);
    }
    return r;
  } catch (...) {
    return nullptr;
  }
}

void* createArray(const redisReadTask* task, int elements) {
  try {
    if (collect(task, false, {})) return &targetOf(task);
    Reply* r = placeReply(task);
    r->type = Reply::Type::Array;
    // The count is the peer's word: storage grows with the elements that actually arrive.
    r->elements.reserve(std::min(static_cast<size_t>(elements < 0 ? 0 : elements), kReservedElements));
    return r;
  } catch (...) {
    return nullptr;
  }
}

void* createInteger(const redisReadTask* task, long long value) {
  try {
    if (collect(task, false, {})) return &targetOf(task);
    Reply* r = placeReply(task);
    r->type = Reply::Type::Integer;
    r->integer = value;
    return r;
  } catch (...) {
    return nullptr;
  }
}

void* createNil(const redisReadTask* task) {
  try {
    if (collect(task, false, {})) return &targetOf(task);
    Reply* r = placeReply(task);
    r->type = Reply::Type::Nil;
    return r;
  } catch (...) {
    return nullptr;
  }
}

// Called for the root only; nested replies belong to their parent.
void freeReply(void* obj) { delete static_cast<Reply*>(obj); }

redisReplyObjectFunctions kReplyFunctions{createString, createArray, createInteger, createNil, freeReply};

// Socket reads land in one buffer per thread: hiredis copies what it is fed, so an idle
// connection needs no read buffer of its own.
char* readScratch() {
  thread_local std::unique_ptr<char[]> scratch(new char[kReadChunk]);
  return scratch.get();
}

bool startsWith(std::string_view s, std::string_view prefix) { return s.substr(0, prefix.size()) == prefix; }

}  // namespace

Result<text::HostPort> SplitAddr(std::string_view addr) {
  auto hp = text::SplitHostPort(addr);
  if (!hp) return Error{"address " + std::string(addr) + ": " + hp.error().message};
  return hp;
}

void WriteStderrLine(std::string_view line) {
  std::string text(line);
  text.push_back('\n');
  // One write(2), so that lines of concurrent writers do not mix; a failure has nowhere to go.
  [[maybe_unused]] auto n = ::write(STDERR_FILENO, text.data(), text.size());
}

template <class Args>
void Command::encode(const Args& args) {
  auto putHeader = [this](char kind, size_t n) {
    char digits[24];
    const auto end = std::to_chars(digits, digits + sizeof digits, n).ptr;
    data_ += kind;
    data_.append(digits, end);
    data_ += "\r\n";
  };
  size_t total = 16;
  for (const auto& a : args) total += a.size() + 24;
  data_.reserve(total);
  putHeader('*', args.size());
  for (const auto& a : args) {
    putHeader('$', a.size());
    data_ += a;
    data_ += "\r\n";
  }
}

Command::Command(std::span<const std::string> args) { encode(args); }
Command::Command(std::span<const std::string_view> args) { encode(args); }

bool IsRetryableReplyError(std::string_view text) {
  return startsWith(text, "LOADING ") || startsWith(text, "READONLY ") ||
         text == "ERR max number of clients reached";
}

Conn::Conn(asio::any_io_executor executor, std::string addr)
    : addr_(std::move(addr)),
      socket_(executor),
      timer_(executor),
      reader_(redisReaderCreateWithFunctions(&kReplyFunctions)) {
  if (reader_ == nullptr) throw std::bad_alloc();
  reader_->privdata = &target_;
}

Conn::~Conn() { redisReaderFree(reader_); }

Error Conn::ioError(std::string_view what, const boost::system::error_code& ec) const {
  std::string text = std::string(what) + " tcp " + addr_ + ": ";
  if (timedOut_) {
    text += "i/o timeout";
  } else if (ec == asio::error::operation_aborted || ec == asio::error::bad_descriptor) {
    text += "use of closed network connection";
  } else if (ec == asio::error::eof) {
    text += "EOF";
  } else {
    text += ec.message();
  }
  return Error{std::move(text), timedOut_ ? ErrorKind::Timeout : ErrorKind::ConnectionLost};
}

// A deadline per operation, watched by one lazily armed timer: most operations end long before
// their limit, so arming a kernel timer for each one would only cost system calls.
void Conn::armTimer(std::chrono::milliseconds timeout) {
  timedOut_ = false;
  if (timeout.count() <= 0) {
    deadline_ = Clock::time_point::max();
    return;
  }
  deadline_ = Clock::now() + timeout;
  if (!timerArmed_ || deadline_ < timerExpiry_) startTimer();
}

void Conn::startTimer() {
  timerArmed_ = true;
  timerExpiry_ = deadline_;
  uint64_t gen = ++timerGen_;
  timer_.expires_at(deadline_);  // also cancels a wait for a later expiry
  timer_.async_wait([weak = weak_from_this(), gen](const boost::system::error_code& ec) {
    auto self = weak.lock();
    if (!self || self->timerGen_ != gen) return;
    self->timerArmed_ = false;
    // The socket, not open_: a connect in progress has its limit too.
    if (ec || !self->socket_.is_open() || self->deadline_ == Clock::time_point::max()) return;
    if (Clock::now() < self->deadline_) {
      self->startTimer();
      return;
    }
    self->deadline_ = Clock::time_point::max();
    self->timedOut_ = true;
    boost::system::error_code ignored;
    self->socket_.cancel(ignored);
  });
}

void Conn::disarmTimer() { deadline_ = Clock::time_point::max(); }

asio::awaitable<Status> Conn::connect(std::chrono::milliseconds timeout, std::chrono::seconds keepAlive) {
  timedOut_ = false;
  auto hp = SplitAddr(addr_);
  if (!hp) co_return Error{"dial tcp " + addr_ + ": " + hp.error().message, ErrorKind::ConnectionLost};
  std::string host = hp->host.empty() ? "localhost" : hp->host;

  std::vector<asio::ip::tcp::endpoint> endpoints;
  boost::system::error_code ec;
  auto literal = asio::ip::make_address(host, ec);
  char* end = nullptr;
  unsigned long port = std::strtoul(hp->port.c_str(), &end, 10);
  if (hp->port.empty() || *end != '\0' || port > 65535)
    co_return Error{"dial tcp " + addr_ + ": unknown port", ErrorKind::ConnectionLost};
  if (!ec) {
    endpoints.emplace_back(literal, static_cast<uint16_t>(port));
  } else {
    asio::ip::tcp::resolver resolver(socket_.get_executor());
    auto [rec, results] =
        co_await resolver.async_resolve(host, hp->port, asio::ip::resolver_base::numeric_service, kAwait);
    if (rec) {
      co_return Error{"dial tcp " + addr_ + ": lookup " + host + ": " + rec.message(),
                      ErrorKind::ConnectionLost};
    }
    for (const auto& entry : results) endpoints.push_back(entry.endpoint());
  }

  armTimer(timeout);
  // One endpoint at a time rather than asio::async_connect over the range: that one reports a
  // socket it could not open (EMFILE) as operation_aborted, hiding the cause.
  boost::system::error_code cec = asio::error::host_not_found;
  for (const auto& endpoint : endpoints) {
    socket_.close(ec);
    std::tie(cec) = co_await socket_.async_connect(endpoint, kAwait);
    if (!cec || timedOut_) break;
  }
  bool expired = timedOut_;
  disarmTimer();
  timedOut_ = expired;
  if (cec) {
    socket_.close(ec);
    co_return ioError("dial", cec);
  }
  open_ = true;
  socket_.set_option(asio::ip::tcp::no_delay(true), ec);
  if (keepAlive.count() > 0) {
    int fd = socket_.native_handle();
    int on = 1;
    int secs = static_cast<int>(keepAlive.count());
    ::setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
    ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &secs, sizeof secs);
    ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &secs, sizeof secs);
  }
  socket_.non_blocking(true, ec);
  lastUsed = Clock::now();
  co_return Status::Ok();
}

bool Conn::peerHungUp() {
  if (!open_) return false;
  // POLLRDHUP reports the peer's FIN while replies are still waiting to be read.
  pollfd p{socket_.native_handle(), POLLRDHUP, 0};
  return ::poll(&p, 1, 0) == 1 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0;
}

void Conn::close() {
  if (!open_ && !socket_.is_open()) return;
  open_ = false;
  std::string().swap(target_.bulk);
  target_.bulkReading = target_.bulkReady = false;
  boost::system::error_code ec;
  socket_.shutdown(asio::ip::tcp::socket::shutdown_both, ec);
  socket_.close(ec);
  disarmTimer();
  timer_.cancel();
}

void Conn::supersede() {
  if (!open_ || superseded_) return;
  superseded_ = true;
  timedOut_ = true;
  boost::system::error_code ignored;
  socket_.cancel(ignored);
}

asio::awaitable<Status> Conn::write(std::string_view bytes, std::chrono::milliseconds timeout) {
  timedOut_ = false;
  if (!open_)
    co_return Error{"write tcp " + addr_ + ": use of closed network connection", ErrorKind::ConnectionLost};
  // Most commands fit the socket buffer at once: no timer and no suspension for them.
  while (!bytes.empty()) {
    boost::system::error_code ec;
    size_t n = socket_.write_some(asio::buffer(bytes.data(), bytes.size()), ec);
    if (ec == asio::error::would_block || ec == asio::error::try_again) break;
    if (ec) {
      close();
      co_return ioError("write", ec);
    }
    bytes.remove_prefix(n);
  }
  if (!bytes.empty()) {
    armTimer(timeout);
    auto [ec, n] = co_await asio::async_write(socket_, asio::buffer(bytes.data(), bytes.size()), kAwait);
    bool expired = timedOut_;
    disarmTimer();
    timedOut_ = expired;
    if (ec) {
      close();
      co_return ioError("write", ec);
    }
  }
  co_return Status::Ok();
}

Conn::TryWrite Conn::tryWrite(std::string_view bytes) {
  if (!open_) return TryWrite::Failed;
  size_t written = 0;
  while (written < bytes.size()) {
    boost::system::error_code ec;
    const size_t n = socket_.write_some(asio::buffer(bytes.data() + written, bytes.size() - written), ec);
    if (ec == asio::error::would_block || ec == asio::error::try_again) {
      if (written == 0) return TryWrite::WouldBlock;
      break;
    }
    if (ec) break;
    written += n;
  }
  if (written == bytes.size()) return TryWrite::Written;
  close();
  return TryWrite::Failed;
}

Result<std::optional<Reply>> Conn::takeBuffered() {
  void* raw = nullptr;
  if (redisReaderGetReply(reader_, &raw) != REDIS_OK) {
    std::string text = "redis: protocol error: ";
    text += reader_->errstr;
    close();
    return Error{std::move(text), ErrorKind::ConnectionLost};
  }
  if (raw == nullptr) return std::optional<Reply>();
  std::unique_ptr<Reply> reply(static_cast<Reply*>(raw));
  // A pooled connection may sit idle for long after its last reply.
  releaseParsed();
  return std::optional<Reply>(std::move(*reply));
}

void Conn::releaseParsed() {
  if (reader_->len == 0 || reader_->pos != reader_->len) return;
  // hiredis keeps consumed bytes until 1 KiB of them piled up and never shrinks its buffer.
  if (sdsalloc(reader_->buf) > kKeptReaderBuffer) {
    sds empty = sdsempty();
    if (empty == nullptr) return;
    sdsfree(reader_->buf);
    reader_->buf = empty;
  } else {
    sdsclear(reader_->buf);
  }
  reader_->pos = 0;
  reader_->len = 0;
}

bool Conn::startDirectBulk() {
  // Waiting for a bulk string, hiredis has taken its '$' and stays before its length line.
  if (reader_->ridx < 0 || reader_->rstack[reader_->ridx].type != REDIS_REPLY_STRING) return false;
  const std::string_view rest(reader_->buf + reader_->pos, reader_->len - reader_->pos);
  const size_t eol = rest.find("\r\n");
  size_t len = 0;
  if (eol == std::string_view::npos ||
      std::from_chars(rest.data(), rest.data() + eol, len).ptr != rest.data() + eol || len < kDirectBulk ||
      len > kDirectBulkMax) {
    return false;
  }
  std::string& bulk = target_.bulk;
  bulk.resize(len + 2);  // the value and its CRLF
  const std::string_view got = rest.substr(eol + 2);
  std::memcpy(bulk.data(), got.data(), got.size());  // less than the whole value, or hiredis had parsed it
  target_.bulkFilled = got.size();
  target_.bulkReading = true;
  sdssetlen(reader_->buf, reader_->pos);
  reader_->buf[reader_->pos] = '\0';
  reader_->len = reader_->pos;
  return true;
}

bool Conn::finishDirectBulk() {
  std::string& bulk = target_.bulk;
  target_.bulkReading = false;
  if (bulk.compare(bulk.size() - 2, 2, "\r\n") != 0) return false;
  bulk.resize(bulk.size() - 2);
  target_.bulkReady = true;
  redisReaderFeed(reader_, "0\r\n\r\n", 5);
  return true;
}

asio::awaitable<Result<Reply>> Conn::read(std::chrono::milliseconds timeout, bool keepOnTimeout) {
  timedOut_ = false;
  for (;;) {
    auto buffered = takeBuffered();
    if (!buffered) co_return buffered.error();
    if (buffered->has_value()) {
      lastUsed = Clock::now();
      co_return std::move(**buffered);
    }
    if (!open_)
      co_return Error{"read tcp " + addr_ + ": use of closed network connection", ErrorKind::ConnectionLost};
    if (!target_.bulkReading) startDirectBulk();
    if (target_.bulkReading && target_.bulkFilled == target_.bulk.size()) {
      if (!finishDirectBulk()) {
        close();
        co_return Error{"redis: protocol error: Bad bulk string terminator", ErrorKind::ConnectionLost};
      }
      continue;
    }
    boost::system::error_code ec;
    char* scratch = readScratch();
    size_t want = kReadChunk;
    if (target_.bulkReading) {
      scratch = target_.bulk.data() + target_.bulkFilled;
      want = target_.bulk.size() - target_.bulkFilled;
    }
    size_t n = socket_.read_some(asio::buffer(scratch, want), ec);
    if (ec == asio::error::would_block || ec == asio::error::try_again) {
      releaseParsed();
      armTimer(timeout);
      auto [wec] = co_await socket_.async_wait(asio::ip::tcp::socket::wait_read, kAwait);
      bool expired = timedOut_;
      disarmTimer();
      timedOut_ = expired;
      if (!open_)
        co_return Error{"read tcp " + addr_ + ": use of closed network connection",
                        ErrorKind::ConnectionLost};
      if (wec) {
        Error err = ioError("read", wec);
        if (!(expired && keepOnTimeout)) close();
        co_return err;
      }
      continue;
    }
    if (ec) {
      Error err = ioError("read", ec);
      close();
      co_return err;
    }
    lastFed = Clock::now();
    if (target_.bulkReading) {
      target_.bulkFilled += n;
    } else {
      redisReaderFeed(reader_, scratch, n);
    }
  }
}

asio::awaitable<Result<Reply>> Conn::roundTrip(std::string_view bytes, std::chrono::milliseconds writeTimeout,
                                               std::chrono::milliseconds readTimeout) {
  auto st = co_await write(bytes, writeTimeout);
  if (!st) co_return st.error();
  co_return co_await read(readTimeout);
}

std::optional<Message> ToMessage(Reply&& reply) {
  if (reply.type == Reply::Type::Status && (reply.str == "PONG" || reply.str == "pong")) {
    Message m;
    m.kind = Message::Kind::Pong;
    return m;
  }
  if (reply.type != Reply::Type::Array || reply.elements.empty()) return std::nullopt;
  auto& e = reply.elements;
  if (e[0].type != Reply::Type::String && e[0].type != Reply::Type::Status) return std::nullopt;
  const std::string& kind = e[0].str;
  Message m;
  if (kind == "pmessage" && e.size() == 4) {
    m.kind = Message::Kind::Message;
    m.pattern = std::move(e[1].str);
    m.channel = std::move(e[2].str);
    m.payload = std::move(e[3].str);
    return m;
  }
  if (kind == "message" && e.size() == 3) {
    m.kind = Message::Kind::Message;
    m.channel = std::move(e[1].str);
    m.payload = std::move(e[2].str);
    return m;
  }
  if (kind == "pong") {
    m.kind = Message::Kind::Pong;
    if (e.size() > 1) m.payload = std::move(e[1].str);
    return m;
  }
  if (e.size() == 3 && e[2].type == Reply::Type::Integer) {
    m.kind = Message::Kind::Notice;
    m.notice = kind;
    m.pattern = std::move(e[1].str);
    m.channel = m.pattern;
    m.count = e[2].integer;
    return m;
  }
  return std::nullopt;
}

}  // namespace realtime::redis
