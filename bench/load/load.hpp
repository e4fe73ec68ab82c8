#pragma once
// Load generator for the WebSocket service and its Redis-only floor: shared pieces.
#include <time.h>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace bench {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

inline int64_t realtimeNs() {
  timespec ts;
  clock_gettime(CLOCK_REALTIME, &ts);
  return int64_t(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

// "--name value" and bare "--flag" options.
class Args {
 public:
  Args(int argc, char** argv, int first);
  std::string str(const std::string& key, const std::string& def = "") const;
  long num(const std::string& key, long def) const;
  double real(const std::string& key, double def) const;
  bool flag(const std::string& key) const { return kv_.count(key) != 0; }

 private:
  std::map<std::string, std::string> kv_;
};

// One call event record of about `size` bytes whose "ID" carries `id` (the send stamp).
std::string makeEvent(std::string_view id, int64_t time, size_t size);
// Offset of the digits after "ID":" in a message, or npos.
size_t findStamp(std::string_view msg);

struct Summary {
  size_t count = 0;
  double mean = 0, min = 0, p50 = 0, p90 = 0, p99 = 0, p999 = 0, max = 0;
};
// Sorts `v` in place.
Summary summarize(std::vector<int64_t>& v);

// One RESP2 reply of the flat shapes met here: status, error, integer, bulk, nil, or an array
// of those. Items point into the parsed buffer.
struct RespItem {
  char type = 0;  // '+', '-', ':', '$' (str empty and nil true for a nil bulk)
  bool nil = false;
  std::string_view str;
  int64_t num = 0;
};
struct RespReply {
  char type = 0;  // '*' for an array, else the item type
  RespItem item;
  std::vector<RespItem> elements;
};
// Returns the bytes taken by one whole reply, 0 when more bytes are needed, -1 on a protocol
// error (nested arrays included).
long parseResp(const char* p, size_t n, RespReply& out);
void appendCommand(std::string& out, const std::vector<std::string_view>& args);

// Blocking RESP connection for set-up, publishing and the snapshot floor.
class RespConn {
 public:
  RespConn(asio::io_context& ioc, const std::string& host, int port);
  void send(const std::string& raw);
  // Reads one reply; its items stay valid until the next read.
  const RespReply& read();
  const RespReply& command(const std::vector<std::string_view>& args);
  // Ends a read blocked in another thread (it throws there).
  void shutdown() {
    boost::system::error_code ec;
    sock_.shutdown(tcp::socket::shutdown_both, ec);
  }

 private:
  tcp::socket sock_;
  std::vector<char> buf_;
  size_t beg_ = 0, end_ = 0;
  RespReply reply_;
};

// Server-to-client WebSocket frame (never masked from the server): returns bytes taken, 0 when
// incomplete. `need` is set to the whole frame's size when it is known.
size_t parseFrame(const char* p, size_t n, int& opcode, std::string_view& payload, size_t& need);
// Appends a client frame (masked, FIN set).
void appendClientFrame(std::string& out, int opcode, std::string_view payload);
void appendServerFrame(std::string& out, int opcode, std::string_view payload);

long vmRssKb(long pid);
double cpuSeconds(long pid);  // user + system time so far
std::string mintToken(const std::string& privateKeyPem, long lifetimeSeconds);
std::string base64(const unsigned char* data, size_t n, bool url);

// A small server: one single-threaded io_context per --threads, accepted sockets handed to them
// in turn; `onStart` sees the contexts before they run.
using Handler = asio::awaitable<void> (*)(tcp::socket, const Args&);
int serve(const Args& args, Handler handler,
          const std::function<void(std::vector<asio::io_context*>&)>& onStart = {});
// Reads until a blank line; returns the head's length including it, or 0 at end of stream.
asio::awaitable<size_t> readHead(tcp::socket& s, std::string& buf);
// The server's side of a client's greeting: the upgrade, "Challenge", and the credentials
// message, read and dropped (no check); bytes after it stay in `buf`. False if the client left.
asio::awaitable<bool> greet(tcp::socket& s, std::string& buf);
std::string acceptKey(std::string_view key);

int runFleet(const Args& args, bool ws);  // the service, or the Redis-only floor
int runSnapshot(const Args& args);        // "snapshot"
int runApiStub(const Args& args);         // "api"
int runApiLoad(const Args& args);         // "apiload"
int runBlaster(const Args& args);         // "blast"
int runLarge(const Args& args);           // "large"
int runRestorm(const Args& args);         // "restorm"

}  // namespace bench
