// Any bytes as what a Redis server sends on one connection: the connection reads them reply by
// reply, exactly as hiredis's own reader builds them, and stops at the first protocol error. The
// bytes go over a loopback TCP connection, so the reads are the ones the client makes in service.
#include <hiredis/hiredis.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "lib/redis/conn.hpp"
#include "tests/fuzz/check.hpp"

using namespace realtime;
namespace asio = boost::asio;
using namespace std::chrono_literals;
using redis::Reply;

namespace {

using realtime::fuzz::check;

asio::io_context* ioc = nullptr;
int listenFd = -1;
std::string listenAddr;

Reply fromHiredis(const redisReply* r) {
  Reply out;
  switch (r->type) {
    case REDIS_REPLY_STRING:
      out.type = Reply::Type::String;
      break;
    case REDIS_REPLY_STATUS:
      out.type = Reply::Type::Status;
      break;
    case REDIS_REPLY_ERROR:
      out.type = Reply::Type::Error;
      break;
    case REDIS_REPLY_INTEGER:
      out.type = Reply::Type::Integer;
      break;
    case REDIS_REPLY_ARRAY:
      out.type = Reply::Type::Array;
      break;
    default:
      out.type = Reply::Type::Nil;
      break;
  }
  if (out.type == Reply::Type::Integer) out.integer = r->integer;
  if (r->str != nullptr) out.str.assign(r->str, r->len);
  for (size_t i = 0; i < r->elements; ++i) out.elements.push_back(fromHiredis(r->element[i]));
  return out;
}

bool same(const Reply& a, const Reply& b) {
  if (a.type != b.type || a.str != b.str || a.integer != b.integer || a.elements.size() != b.elements.size())
    return false;
  for (size_t i = 0; i < a.elements.size(); ++i)
    if (!same(a.elements[i], b.elements[i])) return false;
  return true;
}

// hiredis's default reader callocs a pointer per announced element up front. An element takes at
// least 3 bytes, so none past the input's length can arrive: the reference allocates no more,
// which keeps an absurd count from exhausting memory in the reference rather than in the code
// under test.
size_t referenceLimit = 0;
void* (*defaultCreateArray)(const redisReadTask*, int) = nullptr;

void* boundedCreateArray(const redisReadTask* task, int elements) {
  return defaultCreateArray(
      task, static_cast<int>(std::min<size_t>(static_cast<size_t>(elements), referenceLimit)));
}

// hiredis's default reader over the whole input: the replies, and whether it ended in an error.
std::vector<Reply> reference(std::string_view in, bool& protocolError) {
  std::vector<Reply> out;
  redisReader* r = redisReaderCreate();
  redisReplyObjectFunctions functions = *r->fn;
  defaultCreateArray = functions.createArray;
  functions.createArray = boundedCreateArray;
  referenceLimit = in.size();
  r->fn = &functions;
  redisReaderFeed(r, in.data(), in.size());
  protocolError = false;
  for (;;) {
    void* raw = nullptr;
    if (redisReaderGetReply(r, &raw) != REDIS_OK) {
      protocolError = true;
      break;
    }
    if (raw == nullptr) break;
    out.push_back(fromHiredis(static_cast<redisReply*>(raw)));
    freeReplyObject(raw);
  }
  redisReaderFree(r);
  return out;
}

// Runs until `done`: a connection's idle time-limit timer may stay queued after its operation.
void runUntil(const bool& done) {
  ioc->restart();
  while (!done) ioc->run_one();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  ioc = new asio::io_context(1);
  listenFd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof sa;
  check(::bind(listenFd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0, "bind");
  check(::listen(listenFd, 16) == 0, "listen");
  check(::getsockname(listenFd, reinterpret_cast<sockaddr*>(&sa), &len) == 0, "getsockname");
  listenAddr = "127.0.0.1:" + std::to_string(ntohs(sa.sin_port));
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  if (size > 64 * 1024) return 0;

  auto conn = std::make_shared<redis::Conn>(ioc->get_executor(), listenAddr);
  Status connected = Error{"not run"};
  bool done = false;
  asio::co_spawn(
      *ioc,
      [&]() -> asio::awaitable<void> {
        connected = co_await conn->connect(1s, 0s);
        done = true;
      },
      asio::detached);
  runUntil(done);
  check(connected.ok(), "loopback connect");

  // The kernel finished the handshake already. Send everything, then reset the connection: the
  // data stays readable before the reset, and no socket is left in TIME_WAIT.
  int peer = ::accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC);
  check(peer >= 0, "accept");
  for (size_t off = 0; off < size;) {
    ssize_t n = ::send(peer, data + off, size - off, MSG_NOSIGNAL);
    check(n > 0, "send");
    off += static_cast<size_t>(n);
  }
  linger lg{1, 0};
  ::setsockopt(peer, SOL_SOCKET, SO_LINGER, &lg, sizeof lg);
  ::close(peer);

  std::vector<Reply> got;
  std::string endError;
  asio::co_spawn(
      *ioc,
      [&]() -> asio::awaitable<void> {
        for (;;) {
          auto r = co_await conn->read(0ms);
          if (!r) {
            endError = r.error().message;
            done = true;
            co_return;
          }
          got.push_back(*r);
          (void)redis::ToMessage(std::move(*r));
        }
      },
      asio::detached);
  done = false;
  runUntil(done);
  check(!conn->isOpen(), "connection closed after its stream ended");

  bool protocolError = false;
  const std::vector<Reply> want = reference(in, protocolError);
  check(got.size() == want.size(), "as many replies as hiredis reads");
  for (size_t i = 0; i < got.size(); ++i)
    check(same(got[i], want[i]), "replies built as hiredis builds them");
  check((endError.rfind("redis: protocol error: ", 0) == 0) == protocolError, "protocol errors reported");
  return 0;
}
