// One Redis connection against loopback peers that misbehave: a peer announcing a huge reply and
// one that never completes the TCP handshake. And the command encoding, against hiredis's.
#include "lib/redis/conn.hpp"

#include <gtest/gtest.h>
#include <hiredis/hiredis.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <vector>

#include "tests/integration/redis/async_test.hpp"
#include "tests/integration/redis/listener.hpp"

namespace realtime::testing {
namespace {

using namespace std::chrono_literals;

// The second field of statm counts resident pages, hence the multiplication by the page size. If
// the file cannot be read, both numbers stay 0 and so does the result.
long residentBytes() {
  std::ifstream statm("/proc/self/statm");
  long size = 0, resident = 0;
  statm >> size >> resident;
  return resident * ::sysconf(_SC_PAGESIZE);
}

TEST(RedisCommand, EncodesAsHiredisDoes) {
  std::vector<std::string> many{"MGET"};
  for (int i = 0; i < 10000; ++i) many.push_back("trunks:" + std::to_string(i));
  // Arguments are binary: an empty one still has to be sent with its length, and a line break or
  // NUL inside must not end one. `many` holds 10001 arguments, the command name included.
  const std::vector<std::vector<std::string>> cases = {
      {},
      {"PING"},
      {"SET", "k", ""},
      {"SET", "with\r\nline breaks", std::string("nul\0byte", 8), "\xff\xfe"},
      {"SETEX", "k", "10800", std::string(100000, 'v')},
      many,
  };
  for (const auto& args : cases) {
    std::vector<const char*> argv;
    std::vector<size_t> lens;
    for (const std::string& a : args) {
      argv.push_back(a.data());
      lens.push_back(a.size());
    }
    char* want = nullptr;
    const int n = redisFormatCommandArgv(&want, static_cast<int>(args.size()), argv.data(), lens.data());
    ASSERT_GE(n, 0);
    redis::Command cmd(args);
    // An EXPECT rather than an ASSERT, so that a mismatch still reaches the free of the buffer
    // hiredis allocated.
    EXPECT_EQ(cmd.bytes(), std::string_view(want, static_cast<size_t>(n))) << args.size() << " arguments";
    redisFreeCommand(want);
  }
}

TEST(RedisConn, AnnouncedElementCountAllocatesNothingUpFront) {
  // The backlog lets the kernel finish the handshake by itself, which is why connect can be
  // awaited before accept is called.
  Listener listener(16);
  RunAsync([&](asio::any_io_executor ex) -> asio::awaitable<void> {
    auto conn = std::make_shared<redis::Conn>(ex, listener.addr());
    CO_ASSERT_TRUE((co_await conn->connect(2s, 0s)).ok());
    int peer = listener.accept();
    CO_ASSERT_TRUE(peer >= 0);
    // 16 bytes announcing 30 million elements, of which one arrives.
    const std::string partial = "*30000000\r\n:1\r\n";
    CO_ASSERT_TRUE(::send(peer, partial.data(), partial.size(), MSG_NOSIGNAL) == ssize_t(partial.size()));
    long before = residentBytes();
    auto reply = co_await conn->read(300ms, true);
    long grown = residentBytes() - before;
    EXPECT_FALSE(reply.ok());
    EXPECT_TRUE(conn->timedOut());
    // 64 MiB over 30 million elements is about 2.2 bytes each, so building the announced elements
    // before they arrive would go far past it.
    EXPECT_LT(grown, 64L << 20) << "bytes taken by one partial reply";
    // The elements that do arrive are all kept.
    const std::string whole = "*3\r\n:1\r\n*2\r\n$1\r\na\r\n$-1\r\n+OK\r\n";
    conn->close();
    ::close(peer);
    // The first connection stopped in the middle of a reply, so the complete reply needs a fresh
    // one.
    auto second = std::make_shared<redis::Conn>(ex, listener.addr());
    CO_ASSERT_TRUE((co_await second->connect(2s, 0s)).ok());
    peer = listener.accept();
    CO_ASSERT_TRUE(peer >= 0);
    CO_ASSERT_TRUE(::send(peer, whole.data(), whole.size(), MSG_NOSIGNAL) == ssize_t(whole.size()));
    auto got = co_await second->read(2s);
    ::close(peer);
    CO_ASSERT_TRUE(got.ok());
    // A wrong size must end the test here, since the lines below index into the elements. The
    // inner array holds "a" and a nil, which is what $-1 encodes.
    CO_ASSERT_TRUE(got->elements.size() == 3);
    EXPECT_EQ(got->elements[0].integer, 1);
    CO_ASSERT_TRUE(got->elements[1].elements.size() == 2);
    EXPECT_EQ(got->elements[1].elements[0].str, "a");
    EXPECT_EQ(got->elements[1].elements[1].type, redis::Reply::Type::Nil);
    EXPECT_EQ(got->elements[2].str, "OK");
  });
}

TEST(RedisConn, ConnectLimitEndsAHandshakeThatNeverCompletes) {
  Listener silent(0);
  // These connections use up the accept queue, after which the kernel drops further handshakes, so
  // the connect below can end only by its 300 ms limit.
  silent.fill(4);
  RunAsync(
      [&](asio::any_io_executor ex) -> asio::awaitable<void> {
        auto conn = std::make_shared<redis::Conn>(ex, silent.addr());
        auto st = co_await conn->connect(300ms, 0s);
        CO_ASSERT_TRUE(!st.ok());
        EXPECT_EQ(st.error().message, "dial tcp " + silent.addr() + ": i/o timeout");
        EXPECT_FALSE(conn->isOpen());
      },
      20s);
}

TEST(RedisConn, DialWithoutADescriptorLeftSaysSo) {
#ifdef __SANITIZE_ADDRESS__
  GTEST_SKIP() << "the sanitizer runtime needs descriptors of its own";
#endif
  Listener listener(16);
  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
  RunAsync([&](asio::any_io_executor ex) -> asio::awaitable<void> {
    auto conn = std::make_shared<redis::Conn>(ex, listener.addr());
    // Every descriptor below a lowered limit taken, so the socket itself cannot be opened.
    std::vector<int> taken;
    rlimit low = saved;
    // Only the soft limit is lowered. The hard limit stays as it was, so the old value can be set
    // again without privileges.
    low.rlim_cur = 256;
    CO_ASSERT_TRUE(::setrlimit(RLIMIT_NOFILE, &low) == 0);
    // dup hands out the lowest free number, so the loop fills every gap below 256 and stops at the
    // first failure.
    for (int fd; (fd = ::dup(0)) >= 0;) taken.push_back(fd);
    auto st = co_await conn->connect(2s, 0s);
    // Descriptors and limit are given back before the result is checked, so that a failed check
    // does not starve the tests that follow.
    for (int fd : taken) ::close(fd);
    ::setrlimit(RLIMIT_NOFILE, &saved);
    CO_ASSERT_TRUE(!st.ok());
    EXPECT_EQ(st.error().message, "dial tcp " + listener.addr() + ": Too many open files");
  });
}

}  // namespace
}  // namespace realtime::testing
