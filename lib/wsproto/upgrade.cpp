/*
 * Takes a WebSocket opening handshake from raw request bytes to the text of the answer, doing no
 * input or output of its own. Bytes go through FeedParser until the head is complete, then
 * CheckUpgrade yields either the client's key or a Refusal. The key passes through AcceptValue
 * into SwitchingAnswer, while a refusal's status goes to RefusalAnswer. BadRequestAnswer serves
 * heads that never get as far as the checks. Nothing is remembered here between calls: the caller
 * keeps the parser and the count of bytes already taken.
 */
#include "lib/wsproto/upgrade.hpp"

#include <openssl/evp.h>

#include <boost/asio/buffer.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/status.hpp>

#include <exception>

namespace realtime::wsproto {
namespace {

constexpr std::string_view kBadHandshake = "websocket: the client is not using the websocket protocol: ";
// Fixed by RFC 6455. Clients hash their key with this same text, so with any other value they
// would reject the answer.
constexpr std::string_view kKeyGuid = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";

// Comma, blank and slash are not token characters, and that is how valueHoldsToken finds the end
// of a token.
bool isTokenChar(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

std::string_view skipSpace(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size() && (s[i] == ' ' || s[i] == '\t')) ++i;
  return s.substr(i);
}

// Folds ASCII letters only and ignores the locale; bytes outside A to Z must match exactly.
bool equalFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = char(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = char(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

// One header value: a list of tokens separated by commas; a malformed element ends the list.
bool valueHoldsToken(std::string_view s, std::string_view token) {
  // For "keep-alive, Upgrade" and the token "upgrade", the first pass reads "keep-alive" and drops
  // the comma, the second reads "Upgrade" and matches.
  for (;;) {
    s = skipSpace(s);
    std::size_t n = 0;
    while (n < s.size() && isTokenChar(s[n])) ++n;
    // An empty value ends here, and so does an empty element: ", upgrade" does not hold "upgrade".
    if (n == 0) return false;
    const std::string_view t = s.substr(0, n);
    s = skipSpace(s.substr(n));
    // Tested before the comparison, so "upgrade/2" or "upgrade now" is no match for "upgrade".
    if (!s.empty() && s[0] != ',') return false;
    if (equalFold(t, token)) return true;
    if (s.empty()) return false;
    s.remove_prefix(1);
  }
}

std::string statusLine(unsigned status) {
  return "HTTP/1.1 " + std::to_string(status) + " " +
         std::string(http::obsolete_reason(http::int_to_status(status))) + "\r\n";
}

}  // namespace

// Beast's own count is not exact (it depends on how the bytes arrive), so FeedParser checks the
// limit itself and Beast's is only a backstop above it.
void ConfigureParser(RequestParser& parser) { parser.header_limit(2 * kMaxRequestHead); }

std::size_t FeedParser(RequestParser& parser, std::string_view data, boost::beast::error_code& ec,
                       std::size_t takenBefore) {
  ec = {};
  std::size_t used = 0;
  try {
    while (!parser.is_header_done()) {
      const std::size_t n = parser.put(boost::asio::buffer(data.data() + used, data.size() - used), ec);
      used += n;
      if (ec) break;
      // No error and no progress would repeat the same call forever, so it counts as an incomplete
      // head.
      if (n == 0) {
        ec = http::error::need_more;
        break;
      }
    }
  } catch (const std::exception&) {
    // Beast's field storage throws for a field it cannot hold.
    ec = http::error::header_limit;
  }
  // While the head is incomplete, bytes Beast has not taken belong to it and count too: 40 taken
  // before plus 70000 pending make 70040, over the 65536 limit. Once it is complete only the taken
  // bytes count, so data following the head is not held against it.
  const std::size_t seen = takenBefore + (ec == http::error::need_more ? data.size() : used);
  // A genuine parse error is left as it is, even when the head is also too long.
  if ((!ec || ec == http::error::need_more) && seen > kMaxRequestHead) {
    ec = http::error::header_limit;
  }
  return used;
}

bool TokenListContains(const http::fields& fields, std::string_view name, std::string_view token) {
  // A header may be sent on several lines; the range covers them all, and each value is searched
  // as a list of its own.
  const auto [first, last] = fields.equal_range(boost::beast::string_view(name.data(), name.size()));
  for (auto it = first; it != last; ++it) {
    if (valueHoldsToken(std::string_view(it->value().data(), it->value().size()), token)) return true;
  }
  return false;
}

// The first failed check decides the answer: a POST without an upgrade token gets 400, not 405.
std::variant<std::string, Refusal> CheckUpgrade(const http::request_header<>& request) {
  if (!TokenListContains(request, "Connection", "upgrade")) {
    return Refusal{400, std::string(kBadHandshake) + "'upgrade' token not found in 'Connection' header"};
  }
  if (!TokenListContains(request, "Upgrade", "websocket")) {
    return Refusal{400, std::string(kBadHandshake) + "'websocket' token not found in 'Upgrade' header"};
  }
  if (request.method_string() != "GET") {
    return Refusal{405, std::string(kBadHandshake) + "request method is not GET"};
  }
  if (!TokenListContains(request, "Sec-Websocket-Version", "13")) {
    return Refusal{400, "websocket: unsupported version: 13 not found in 'Sec-Websocket-Version' header"};
  }
  const auto key = request.find("Sec-Websocket-Key");
  if (key == request.end() || key->value().empty()) {
    return Refusal{400,
                   "websocket: not a websocket handshake: 'Sec-WebSocket-Key' header is missing or blank"};
  }
  // Copied out of the request, so the result stays valid after the parser is gone.
  return std::string(key->value());
}

std::string AcceptValue(std::string_view key) {
  const std::string input = std::string(key) + std::string(kKeyGuid);
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int digestLen = 0;
  EVP_Digest(input.data(), input.size(), digest, &digestLen, EVP_sha1(), nullptr);
  // The 20 digest bytes of SHA-1 become 28 base64 characters plus a terminating zero, which the
  // returned length leaves out.
  unsigned char encoded[64];
  const int n = EVP_EncodeBlock(encoded, digest, int(digestLen));
  return std::string(reinterpret_cast<const char*>(encoded), std::size_t(n));
}

// For 405 the body is "Method Not Allowed" and a newline, giving a Content-Length of 19.
std::string RefusalAnswer(unsigned status) {
  const std::string body = std::string(http::obsolete_reason(http::int_to_status(status))) + "\n";
  return statusLine(status) +
         "Sec-Websocket-Version: 13\r\n"
         "Content-Type: text/plain; charset=utf-8\r\n"
         "X-Content-Type-Options: nosniff\r\n"
         "Content-Length: " +
         std::to_string(body.size()) + "\r\n\r\n" + body;
}

// No length is sent, so the client finds the end of the body only when the connection closes; the
// caller has to close it after writing.
std::string BadRequestAnswer(unsigned status) {
  return statusLine(status) +
         "Content-Type: text/plain; charset=utf-8\r\n"
         "Connection: close\r\n\r\n" +
         std::to_string(status) + " " + std::string(http::obsolete_reason(http::int_to_status(status)));
}

std::string SwitchingAnswer(std::string_view acceptValue) {
  return "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: "
         "Upgrade\r\nSec-WebSocket-Accept: " +
         std::string(acceptValue) + "\r\n\r\n";
}

}  // namespace realtime::wsproto
