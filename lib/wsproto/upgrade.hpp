#pragma once
// The opening handshake without sockets: the checks on a parsed request head and the answers.
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/parser.hpp>

#include <string>
#include <string_view>
#include <variant>

namespace realtime::wsproto {

namespace http = boost::beast::http;

using RequestParser = http::request_parser<http::empty_body>;

// The whole head, request line to the empty line, up to 64 KiB: room for large cookies, while
// a client that has not yet been authorized cannot make us hold much. Beast's default is 8 KiB.
inline constexpr std::size_t kMaxRequestHead = 64 * 1024;

void ConfigureParser(RequestParser& parser);

// Feeds the bytes received so far to the parser until the head is complete. Returns how many
// bytes it took (Beast takes the request line as soon as it is whole, the fields only with the
// empty line); `takenBefore` is what earlier calls took of the same head. `ec` is
// http::error::need_more when the head is still incomplete. A head over kMaxRequestHead (or a
// field Beast cannot store) is reported as http::error::header_limit.
std::size_t FeedParser(RequestParser& parser, std::string_view data, boost::beast::error_code& ec,
                       std::size_t takenBefore = 0);

struct Refusal {
  unsigned status;
  std::string error;
};

// The upgrade checks in order; on success the client's Sec-WebSocket-Key.
std::variant<std::string, Refusal> CheckUpgrade(const http::request_header<>& request);

// Whether any `name` header holds `token` in its comma-separated list (case-insensitive).
bool TokenListContains(const http::fields& fields, std::string_view name, std::string_view token);

// The Sec-WebSocket-Accept value for a client key.
std::string AcceptValue(std::string_view key);

// The whole plain-text answer to a refused upgrade.
std::string RefusalAnswer(unsigned status);

// The whole answer to a request that is not HTTP (or whose head is too large).
std::string BadRequestAnswer(unsigned status);

// The whole 101 answer.
std::string SwitchingAnswer(std::string_view acceptValue);

}  // namespace realtime::wsproto
