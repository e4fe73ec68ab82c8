#pragma once
// Loopback pieces of the metrics listener tests: a blocking raw client and the listener on a
// port and thread of its own.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio/executor_work_guard.hpp>
#include <chrono>
#include <stdexcept>
#include <string>
#include <thread>

#include "lib/net/listener.hpp"
#include "src/metrics/internal.hpp"

namespace realtime::metrics::loopback {

struct HttpAnswer {
  std::string head;  // status line and headers, with the empty line
  std::string body;
};

// A blocking loopback client for requests as bytes; every wait is bounded (5 s), so a server
// that fails to close or answer shows as a failure, not a hang.
class RawClient {
 public:
  explicit RawClient(unsigned short port) : fd_(::socket(AF_INET, SOCK_STREAM, 0)) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0)
      throw std::runtime_error("connect");
  }
  ~RawClient() { ::close(fd_); }

  void Send(std::string_view bytes) {
    while (!bytes.empty()) {
      ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n <= 0) return;  // the server may have closed already
      bytes.remove_prefix(static_cast<size_t>(n));
    }
  }

  HttpAnswer ReadAnswer() {
    HttpAnswer a;
    size_t end;
    while ((end = buf_.find("\r\n\r\n")) == std::string::npos) {
      if (fill() <= 0) return a;
    }
    a.head = buf_.substr(0, end + 4);
    buf_.erase(0, end + 4);
    size_t length = 0;
    if (auto p = a.head.find("Content-Length: "); p != std::string::npos)
      length = std::stoul(a.head.substr(p + 16));
    while (buf_.size() < length && fill() > 0) {
    }
    a.body = buf_.substr(0, length);
    buf_.erase(0, std::min(length, buf_.size()));
    return a;
  }

  // Only a status line and headers, for the answer to HEAD.
  std::string ReadHeadOnly() {
    size_t end;
    while ((end = buf_.find("\r\n\r\n")) == std::string::npos) {
      if (fill() <= 0) return {};
    }
    std::string head = buf_.substr(0, end + 4);
    buf_.erase(0, end + 4);
    return head;
  }

  // The server ended the connection with nothing more sent (false also when 5 s passed first).
  bool AtEof() { return buf_.empty() && fill() == 0; }

  void ShutdownSend() { ::shutdown(fd_, SHUT_WR); }

  // Whether the server ends the connection (EOF or reset) within `wait`; what it sends is kept.
  bool ClosedWithin(std::chrono::milliseconds wait) {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(wait.count())) <= 0) return false;
    char chunk[65536];
    ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
    if (n > 0) buf_.append(chunk, static_cast<size_t>(n));
    return n <= 0;
  }

 private:
  // Bytes read; 0 at the end of the stream (or a reset); -1 when nothing came within 5 s.
  ssize_t fill() {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, 5000) <= 0) return -1;
    char chunk[65536];
    ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
    if (n < 0) return 0;
    buf_.append(chunk, static_cast<size_t>(n));
    return n;
  }

  int fd_;
  std::string buf_;
};

// The listener on a loopback port of its own, served by one thread.
class Listener {
 public:
  explicit Listener(ServerLimits limits = {}) : guard_(ioc_.get_executor()) {
    auto acceptor = net::Listen(ioc_, "127.0.0.1:0");
    if (!acceptor) throw std::runtime_error(acceptor.error().message);
    port_ = acceptor->local_endpoint().port();
    Serve(std::move(*acceptor), limits);
    thread_ = std::thread([this] {
      threadId_ = std::this_thread::get_id();
      ioc_.run();
    });
  }
  ~Listener() {
    ioc_.stop();
    thread_.join();
  }
  unsigned short port() const { return port_; }
  std::thread::id threadId() const { return threadId_; }

 private:
  boost::asio::io_context ioc_{1};
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> guard_;
  std::thread thread_;
  std::atomic<std::thread::id> threadId_{};
  unsigned short port_ = 0;
};

inline std::string get(const std::string& path, const std::string& extra = "") {
  return "GET " + path + " HTTP/1.1\r\nHost: localhost\r\n" + extra + "\r\n";
}

inline int status(const HttpAnswer& a) { return a.head.size() > 12 ? std::stoi(a.head.substr(9, 3)) : 0; }

}  // namespace realtime::metrics::loopback
