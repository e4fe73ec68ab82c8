/*
 * Supplies the load tools with option parsing, synthetic events, latency figures, Redis and
 * WebSocket framing, /proc readings and a signed token. parseResp and parseFrame work on a
 * caller's buffer: they return the bytes consumed, or 0 while a message is incomplete, and hand
 * out views into that buffer, so the caller reads more and parses again from the same start.
 * RespConn runs that loop over a blocking socket. The ID that makeEvent writes is what findStamp
 * locates on the receiving side, which lets an event carry its send time.
 */
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <unistd.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <random>
#include <sstream>
#include <stdexcept>

#include "bench/load/load.hpp"

namespace bench {

Args::Args(int argc, char** argv, int first) {
  for (int i = first; i < argc; ++i) {
    std::string a = argv[i];
    if (a.rfind("--", 0) != 0) throw std::runtime_error("unexpected argument " + a);
    a = a.substr(2);
    // Only a following word that starts with "--" is refused as a value, so "--n -5" stores "-5",
    // while "--no-redis --n 5" leaves no-redis empty. A repeated key keeps its last value.
    if (i + 1 < argc && std::string_view(argv[i + 1]).rfind("--", 0) != 0) {
      kv_[a] = argv[++i];
    } else {
      kv_[a] = "";
    }
  }
}

std::string Args::str(const std::string& key, const std::string& def) const {
  auto it = kv_.find(key);
  return it == kv_.end() ? def : it->second;
}
long Args::num(const std::string& key, long def) const {
  auto it = kv_.find(key);
  // A key given without a value holds "", on which stol throws instead of falling back to def.
  return it == kv_.end() ? def : std::stol(it->second);
}
double Args::real(const std::string& key, double def) const {
  auto it = kv_.find(key);
  return it == kv_.end() ? def : std::stod(it->second);
}

// Pads Owner with 'o' until the event is size bytes long; a size below the fixed text gives a
// longer event, not a cut one. The id goes in unescaped, so it must need no JSON escaping.
std::string makeEvent(std::string_view id, int64_t time, size_t size) {
  std::string head = "{\"Event\":\"Ringing\",\"Time\":" + std::to_string(time) + ",\"ID\":\"";
  head += id;
  head +=
      "\",\"Call-ID\":\"bench-call@loadgen.invalid\",\"Brand\":\"bench-brand\","
      "\"Company\":\"bench-company\",\"Direction\":\"inbound\",\"Party\":\"+34600000001\","
      "\"Caller\":\"+34600000002\",\"Callee\":\"+34900000003\",\"Carrier\":\"bench-carrier\","
      "\"DdiProvider\":\"bench-ddi\",\"Owner\":\"";
  std::string tail = "\"}";
  size_t fixed = head.size() + tail.size();
  if (size > fixed) head.append(size - fixed, 'o');
  return head + tail;
}

size_t findStamp(std::string_view msg) {
  static constexpr std::string_view key = "\"ID\":\"";
  size_t pos = msg.find(key);
  // For an event starting {"Event":"Ringing","Time":1,"ID":" the key is found at 28 and 34 is
  // returned. The result can equal msg.size() when the text ends there, so check it before
  // indexing.
  return pos == std::string_view::npos ? pos : pos + key.size();
}

// Sorts the caller's vector in place. An empty one returns before the division and the indexing
// below.
Summary summarize(std::vector<int64_t>& v) {
  Summary s;
  s.count = v.size();
  if (v.empty()) return s;
  std::sort(v.begin(), v.end());
  // With 10 samples, q = 0.5 picks index 5 and q = 0.99 picks index 9; the min keeps the index
  // inside the vector.
  auto at = [&](double q) { return double(v[std::min(v.size() - 1, size_t(q * double(v.size())))]); };
  double sum = 0;
  for (int64_t x : v) sum += double(x);
  s.mean = sum / double(v.size());
  s.min = double(v.front());
  s.p50 = at(0.50);
  s.p90 = at(0.90);
  s.p99 = at(0.99);
  s.p999 = at(0.999);
  s.max = double(v.back());
  return s;
}

namespace {

// Reads "<digits>\r\n" at p; returns the offset past CRLF or 0 when incomplete, -1 if bad.
long parseLineInt(const char* p, size_t n, int64_t& v) {
  const void* cr = std::memchr(p, '\r', n);
  if (!cr) return 0;
  size_t len = static_cast<const char*>(cr) - p;
  // The '\r' may be the last byte received: "12\r" has len 2 and n 3, so wait for the '\n' rather
  // than reject it.
  if (len + 2 > n) return 0;
  if (p[len + 1] != '\n') return -1;
  bool neg = len > 0 && p[0] == '-';
  int64_t x = 0;
  for (size_t i = neg ? 1 : 0; i < len; ++i) {
    if (p[i] < '0' || p[i] > '9') return -1;
    x = x * 10 + (p[i] - '0');
  }
  v = neg ? -x : x;
  return long(len + 2);
}

long parseItem(const char* p, size_t n, RespItem& it) {
  if (n < 1) return 0;
  it = RespItem{};
  it.type = p[0];
  switch (p[0]) {
    case '+':
    case '-': {
      const void* cr = std::memchr(p + 1, '\r', n - 1);
      if (!cr) return 0;
      size_t len = static_cast<const char*>(cr) - (p + 1);
      if (len + 3 > n) return 0;
      it.str = std::string_view(p + 1, len);
      return long(len + 3);
    }
    case ':': {
      long r = parseLineInt(p + 1, n - 1, it.num);
      // Adds the type byte to a complete line; 0 and -1 pass through unchanged.
      return r <= 0 ? r : r + 1;
    }
    case '$': {
      int64_t len = 0;
      long r = parseLineInt(p + 1, n - 1, len);
      if (r <= 0) return r;
      size_t off = size_t(r) + 1;
      // A null bulk string, "$-1\r\n", ends with its length line: r is 4, off is 5, and no payload
      // or second CRLF follows.
      if (len < 0) {
        it.nil = true;
        return long(off);
      }
      // "$3\r\nfoo\r\n" gives off 4 and needs 4 + 3 + 2 = 9 bytes before the view is handed out.
      if (off + size_t(len) + 2 > n) return 0;
      it.str = std::string_view(p + off, size_t(len));
      return long(off + size_t(len) + 2);
    }
    default:
      return -1;
  }
}

}  // namespace

// An array fills out.elements, any other reply out.item. Use out only after a positive return: an
// incomplete array leaves the elements parsed so far, and the next call starts over. An array
// nested in an array is rejected with -1.
long parseResp(const char* p, size_t n, RespReply& out) {
  if (n < 1) return 0;
  out.elements.clear();
  out.type = p[0];
  if (p[0] != '*') return parseItem(p, n, out.item);
  int64_t count = 0;
  long r = parseLineInt(p + 1, n - 1, count);
  if (r <= 0) return r;
  size_t off = size_t(r) + 1;
  for (int64_t i = 0; i < count; ++i) {
    RespItem it;
    long k = parseItem(p + off, n - off, it);
    if (k <= 0) return k;
    out.elements.push_back(it);
    off += size_t(k);
  }
  return long(off);
}

// {"GET", "k"} becomes "*2\r\n$3\r\nGET\r\n$1\r\nk\r\n". Appending lets several commands share one
// send.
void appendCommand(std::string& out, const std::vector<std::string_view>& args) {
  out += '*';
  out += std::to_string(args.size());
  out += "\r\n";
  for (std::string_view a : args) {
    out += '$';
    out += std::to_string(a.size());
    out += "\r\n";
    out += a;
    out += "\r\n";
  }
}

RespConn::RespConn(asio::io_context& ioc, const std::string& host, int port) : sock_(ioc), buf_(1 << 16) {
  sock_.connect(tcp::endpoint(asio::ip::make_address(host), static_cast<unsigned short>(port)));
  sock_.set_option(tcp::no_delay(true));
}

void RespConn::send(const std::string& raw) { asio::write(sock_, asio::buffer(raw)); }

// Replies already buffered, as after a batch of commands, are returned without touching the
// socket. The returned reference and its views hold until the next read(), which may move or
// reallocate buf_.
const RespReply& RespConn::read() {
  for (;;) {
    if (end_ > beg_) {
      long r = parseResp(buf_.data() + beg_, end_ - beg_, reply_);
      if (r < 0) throw std::runtime_error("bad RESP reply");
      if (r > 0) {
        beg_ += size_t(r);
        return reply_;
      }
    }
    // Items of the previous reply are no longer in use once a new one is asked for.
    if (beg_ > 0) {
      std::memmove(buf_.data(), buf_.data() + beg_, end_ - beg_);
      end_ -= beg_;
      beg_ = 0;
    }
    // A partial reply fills the whole buffer: without more room read_some would get an empty
    // range, return 0 and loop forever.
    if (end_ == buf_.size()) buf_.resize(buf_.size() * 2);
    end_ += sock_.read_some(asio::buffer(buf_.data() + end_, buf_.size() - end_));
  }
}

// Expects no unread replies, or it would return an older one. The args may point into the previous
// reply, since they are copied before read() moves the buffer.
const RespReply& RespConn::command(const std::vector<std::string_view>& args) {
  std::string raw;
  appendCommand(raw, args);
  send(raw);
  return read();
}

// need stays 0 until the length is known, then holds the whole frame's size, so the caller can
// grow its buffer to fit: bytes 0x81 0x05 give need 7.
size_t parseFrame(const char* p, size_t n, int& opcode, std::string_view& payload, size_t& need) {
  need = 0;
  if (n < 2) return 0;
  auto b = reinterpret_cast<const unsigned char*>(p);
  opcode = b[0] & 0x0f;
  uint64_t len = b[1] & 0x7f;
  size_t off = 2;
  if (len == 126) {
    if (n < 4) return 0;
    len = (uint64_t(b[2]) << 8) | b[3];
    off = 4;
  } else if (len == 127) {
    if (n < 10) return 0;
    len = 0;
    for (int i = 0; i < 8; ++i) len = (len << 8) | b[2 + i];
    off = 10;
  }
  bool masked = b[1] & 0x80;
  if (masked) off += 4;  // never sent by a server; skipped unread
  need = off + len;
  if (n < need) return 0;
  payload = std::string_view(p + off, len);
  return need;
}

namespace {
// Sets the final-fragment bit, so each message is one frame. A length of 300 is written as 126,
// 0x01, 0x2c.
void appendFrameHead(std::string& out, int opcode, size_t len, bool masked) {
  out += char(0x80 | opcode);
  unsigned char m = masked ? 0x80 : 0;
  if (len < 126) {
    out += char(m | len);
  } else if (len < 65536) {
    out += char(m | 126);
    out += char(len >> 8);
    out += char(len & 0xff);
  } else {
    out += char(m | 127);
    for (int i = 7; i >= 0; --i) out += char((uint64_t(len) >> (8 * i)) & 0xff);
  }
}
}  // namespace

// WebSocket requires frames from a client to be masked. The generator is shared by all calls and
// has no lock, so calls must not overlap between threads.
void appendClientFrame(std::string& out, int opcode, std::string_view payload) {
  appendFrameHead(out, opcode, payload.size(), true);
  static std::mt19937 rng(std::random_device{}());
  unsigned char key[4];
  for (auto& k : key) k = static_cast<unsigned char>(rng());
  out.append(reinterpret_cast<char*>(key), 4);
  for (size_t i = 0; i < payload.size(); ++i) out += char(payload[i] ^ key[i % 4]);
}

void appendServerFrame(std::string& out, int opcode, std::string_view payload) {
  appendFrameHead(out, opcode, payload.size(), false);
  out += payload;
}

long vmRssKb(long pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    // stol skips the leading blanks and stops before the unit, leaving kilobytes.
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  }
  return -1;
}

double cpuSeconds(long pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  size_t close = all.rfind(')');  // the command name may hold spaces
  if (close == std::string::npos) return -1;
  // Skips ") ", so the first field read is number 3, which is where the loop's count starts.
  std::istringstream rest(all.substr(close + 2));
  std::string field;
  double ticks = 0;
  for (int i = 3; i <= 15 && rest >> field; ++i) {
    if (i == 14 || i == 15) ticks += std::stod(field);  // utime, stime
  }
  return ticks / double(sysconf(_SC_CLK_TCK));
}

std::string base64(const unsigned char* data, size_t n, bool url) {
  // EVP_EncodeBlock also writes a final NUL, hence the extra byte: 4 input bytes need 8 characters
  // plus 1, and the resize drops it.
  std::string out(4 * ((n + 2) / 3) + 1, '\0');
  int len = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), data, int(n));
  out.resize(size_t(len));
  if (url) {
    while (!out.empty() && out.back() == '=') out.pop_back();
    for (char& c : out) {
      if (c == '+') c = '-';
      if (c == '/') c = '_';
    }
  }
  return out;
}

// privateKeyPem is a path, not the key text. The key must be RSA to match the RS256 header.
std::string mintToken(const std::string& privateKeyPem, long lifetimeSeconds) {
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_file(privateKeyPem.c_str(), "r"), BIO_free);
  if (!bio) throw std::runtime_error("cannot open " + privateKeyPem);
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(
      PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr), EVP_PKEY_free);
  if (!key) throw std::runtime_error("no private key in " + privateKeyPem);
  auto b64 = [](std::string_view s) {
    return base64(reinterpret_cast<const unsigned char*>(s.data()), s.size(), true);
  };
  long now = long(realtimeNs() / 1000000000);
  std::string claims =
      "{\"username\":\"bench\",\"roles\":[\"ROLE_SUPER_ADMIN\"],\"iat\":" + std::to_string(now - 60) +
      ",\"exp\":" + std::to_string(now + lifetimeSeconds) + "}";
  std::string input = b64("{\"alg\":\"RS256\",\"typ\":\"JWT\"}") + "." + b64(claims);
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> md(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  size_t sigLen = 0;
  // The call with a null signature only asks for the largest size; the second signs and sets
  // sigLen to the length really used.
  if (EVP_DigestSignInit(md.get(), nullptr, EVP_sha256(), nullptr, key.get()) != 1 ||
      EVP_DigestSign(md.get(), nullptr, &sigLen, reinterpret_cast<const unsigned char*>(input.data()),
                     input.size()) != 1) {
    throw std::runtime_error("signing failed");
  }
  std::vector<unsigned char> sig(sigLen);
  if (EVP_DigestSign(md.get(), sig.data(), &sigLen, reinterpret_cast<const unsigned char*>(input.data()),
                     input.size()) != 1) {
    throw std::runtime_error("signing failed");
  }
  return input + "." + base64(sig.data(), sigLen, true);
}

}  // namespace bench
