/*
 * Connects to the loopback address, writes the bytes a test hands it and parses the replies just
 * far enough to compare them. Everything received goes through one buffer: it is filled from the
 * socket, and complete answers or frames are cut from its front, while any surplus stays for the
 * next call. The buffer does not tell HTTP from frames, so the handshake answer must be taken
 * before the first frame is read. The free functions build frames and close bodies, including
 * malformed ones.
 */
#pragma once
// A blocking client that speaks raw bytes, for requests and frames no real client would send.
// Every read has a time limit so that a test never hangs.
#include <sys/socket.h>
#include <sys/time.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

#include <cstdint>
#include <optional>
#include <random>
#include <string>

namespace realtime::wsproto::testing {

struct ServerFrame {
  bool fin = false;
  int rsv = 0;
  int opcode = -1;
  bool masked = false;
  std::string payload;
};

struct HttpAnswer {
  std::string head;  // status line and headers, up to and including the empty line
  std::string body;
};

inline constexpr const char* kUpgradeRequest =
    "GET /some/path?x=1 HTTP/1.1\r\n"
    "Host: localhost\r\n"
    "Upgrade: websocket\r\n"
    "Connection: Upgrade\r\n"
    "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
    "Sec-WebSocket-Version: 13\r\n"
    "\r\n";

// A client frame: masked unless told otherwise. `first` overrides the first byte when set.
inline std::string ClientFrame(int opcode, std::string_view payload, bool fin = true, bool mask = true,
                               std::optional<uint8_t> first = std::nullopt) {
  std::string f;
  // A final text frame starts with 0x81. `first` replaces this whole byte, so `opcode` and `fin`
  // then have no effect.
  f += char(first ? *first : uint8_t((fin ? 0x80 : 0) | opcode));
  const uint8_t maskBit = mask ? 0x80 : 0;
  // Uses the shortest length form: 125 fits in the second byte, 126 becomes 126 followed by 00 7E,
  // and 65536 becomes 127 followed by eight bytes, highest first.
  if (payload.size() <= 125) {
    f += char(maskBit | payload.size());
  } else if (payload.size() <= 0xffff) {
    f += char(maskBit | 126);
    f += char(payload.size() >> 8);
    f += char(payload.size());
  } else {
    f += char(maskBit | 127);
    for (int s = 56; s >= 0; s -= 8) f += char(uint64_t(payload.size()) >> s);
  }
  const unsigned char key[4] = {0x37, 0xfa, 0x21, 0x3d};
  if (mask) f.append(reinterpret_cast<const char*>(key), 4);
  const std::size_t start = f.size();
  f += payload;
  if (mask) {
    for (std::size_t i = 0; i < payload.size(); ++i) f[start + i] = char(f[start + i] ^ key[i & 3]);
  }
  return f;
}

// The code goes first, high byte before low: 1009 is sent as 03 F1.
inline std::string CloseBody(int code, std::string_view reason = "") {
  std::string p;
  p += char(code >> 8);
  p += char(code);
  p += reason;
  return p;
}

class RawClient {
 public:
  explicit RawClient(unsigned short port) : socket_(ioc_) {
    socket_.connect({boost::asio::ip::make_address("127.0.0.1"), port});
    timeval tv{10, 0};
    setsockopt(socket_.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  }

  void Send(std::string_view bytes) {
    boost::asio::write(socket_, boost::asio::buffer(bytes.data(), bytes.size()));
  }

  // Whatever follows the upgrade request and its 101 answer is frames.
  std::string Upgrade() {
    Send(kUpgradeRequest);
    return ReadAnswer().head;
  }

  HttpAnswer ReadAnswer() {
    HttpAnswer a;
    std::size_t end;
    while ((end = buf_.find("\r\n\r\n")) == std::string::npos) {
      // If the connection ends before the empty line, the answer comes back empty and the bytes
      // received so far stay in the buffer.
      if (!fill()) return a;
    }
    a.head = buf_.substr(0, end + 4);
    buf_.erase(0, end + 4);
    std::size_t length = 0;
    // Matches this exact spelling only; 16 is the length of the searched text. A 101 without the
    // header gets length 0, so frames that arrived with it remain for ReadFrame.
    if (auto p = a.head.find("Content-Length: "); p != std::string::npos)
      length = std::stoul(a.head.substr(p + 16));
    while (buf_.size() < length && fill()) {
    }
    a.body = buf_.substr(0, length);
    buf_.erase(0, std::min(length, buf_.size()));
    return a;
  }

  // Takes nothing from the buffer until the whole frame is there, so a cut frame gives no value
  // and its bytes remain.
  std::optional<ServerFrame> ReadFrame() {
    if (!need(2)) return std::nullopt;
    ServerFrame f;
    const auto b0 = uint8_t(buf_[0]), b1 = uint8_t(buf_[1]);
    f.fin = b0 & 0x80;
    f.rsv = (b0 >> 4) & 7;
    f.opcode = b0 & 0x0f;
    f.masked = b1 & 0x80;
    std::size_t pos = 2;
    uint64_t len = b1 & 0x7f;
    if (len >= 126) {
      const std::size_t n = len == 126 ? 2 : 8;
      if (!need(2 + n)) return std::nullopt;
      len = 0;
      // Highest byte first: 01 00 gives 256.
      for (std::size_t i = 0; i < n; ++i) len = (len << 8) | uint8_t(buf_[2 + i]);
      pos += n;
    }
    // The masking key is skipped but not applied, so the payload of a masked frame is returned as
    // it was sent.
    if (f.masked) pos += 4;
    if (!need(pos + len)) return std::nullopt;
    f.payload = buf_.substr(pos, len);
    buf_.erase(0, pos + len);
    return f;
  }

  // True when the server has ended the connection (after all frames have been read).
  bool AtEof() { return buf_.empty() && !fill(); }

  void ShutdownSend() { socket_.shutdown(boost::asio::ip::tcp::socket::shutdown_send); }

 private:
  bool need(std::size_t n) {
    while (buf_.size() < n) {
      if (!fill()) return false;
    }
    return true;
  }
  // Blocks for at least one byte. An orderly end and a reset both return false.
  bool fill() {
    char chunk[65536];
    boost::system::error_code ec;
    const std::size_t n = socket_.read_some(boost::asio::buffer(chunk), ec);
    if (ec) return false;
    buf_.append(chunk, n);
    return true;
  }

  // Must stay declared before the socket, which is constructed from it and has to be destroyed
  // first.
  boost::asio::io_context ioc_;
  boost::asio::ip::tcp::socket socket_;
  std::string buf_;
};

}  // namespace realtime::wsproto::testing
