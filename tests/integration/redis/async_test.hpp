#pragma once
// Running test bodies as coroutines on a strand, and capturing what goes to a descriptor.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <cstdio>
#include <functional>
#include <string>

#include "lib/base/exception_text.hpp"
#include "lib/base/sleep.hpp"

namespace realtime::testing {

namespace asio = boost::asio;

// For coroutine bodies, where ASSERT_* cannot return.
#define CO_ASSERT_TRUE(cond)                     \
  if (!(cond)) {                                 \
    ADD_FAILURE() << "assertion failed: " #cond; \
    co_return;                                   \
  }

using Body = std::function<asio::awaitable<void>(asio::any_io_executor)>;

// Runs `body` on a strand of a fresh io_context until it ends or `limit` passes.
inline void RunAsync(const Body& body, std::chrono::seconds limit = std::chrono::seconds(90)) {
  asio::io_context io;
  asio::any_io_executor strand = asio::make_strand(io);
  bool done = false;
  std::exception_ptr error;
  asio::co_spawn(strand, body(strand), [&](std::exception_ptr e) {
    done = true;
    error = e;
  });
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done && std::chrono::steady_clock::now() < deadline) io.run_one_for(std::chrono::milliseconds(100));
  if (!done) ADD_FAILURE() << "test body did not finish within " << limit.count() << " s";
  if (error) ADD_FAILURE() << "exception: " << text::ExceptionText(error);
}

inline constexpr auto Sleep = &timing::SleepFor;

// Polls `pred` (run on the strand) every 20 ms until it holds or `limit` passes.
inline asio::awaitable<bool> EventuallyAsync(std::function<asio::awaitable<bool>()> pred,
                                             std::chrono::milliseconds limit = std::chrono::seconds(20)) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (co_await pred()) co_return true;
    co_await Sleep(std::chrono::milliseconds(20));
  }
  co_return false;
}

// Sends a descriptor to a temporary file while it lives; text() reads what was written so far.
class FdCapture {
 public:
  explicit FdCapture(int fd) : fd_(fd) {
    file_ = std::tmpfile();
    saved_ = ::dup(fd_);
    ::dup2(::fileno(file_), fd_);
  }
  ~FdCapture() {
    ::dup2(saved_, fd_);
    ::close(saved_);
    std::fclose(file_);
  }
  std::string text() const {
    std::string out;
    char buf[4096];
    off_t off = 0;
    for (;;) {
      ssize_t n = ::pread(::fileno(file_), buf, sizeof buf, off);
      if (n <= 0) break;
      out.append(buf, static_cast<size_t>(n));
      off += n;
    }
    return out;
  }
  size_t count(const std::string& needle) const {
    std::string t = text();
    size_t n = 0;
    for (size_t pos = t.find(needle); pos != std::string::npos; pos = t.find(needle, pos + 1)) ++n;
    return n;
  }

 private:
  int fd_;
  int saved_;
  std::FILE* file_;
};

}  // namespace realtime::testing
