// The client message as the debug line shows it, with every token hidden.
#include <fmt/format.h>

#include <cstddef>
#include <string>
#include <string_view>

#include "lib/json/json.hpp"
#include "src/websocket/mask.hpp"

namespace realtime::websocket {

namespace {

constexpr std::string_view kMask = "\"***\"";

// Longer messages are not parsed for the debug line, only described by their size. A credentials
// message is a token and four short filter values, and the token also has to pass as a header
// value to the API, where servers commonly refuse header lines beyond 8 KiB: 16 KiB holds any
// message that can work, while the cost of showing one stays small at any rate of messages.
constexpr size_t kMaxShown = 16 * 1024;

// Whether the credentials decoding takes this member as the token: "auth" in any letter case. No
// character outside ASCII case-folds to one of these letters, so ASCII is enough.
bool isAuth(std::string_view name) {
  constexpr std::string_view kAuth = "auth";
  if (name.size() != kAuth.size()) return false;
  for (size_t i = 0; i < name.size(); ++i) {
    char c = name[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != kAuth[i]) return false;
  }
  return true;
}

bool isBase64Url(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
         c == '\r' || c == '\n';  // line breaks, which the token decoding skips
}

// Three base64url segments joined by dots, the header and the claims not empty: what the token
// decoding would try as a token. The signature may be empty (an unsigned token is still one).
bool isJwtShaped(std::string_view word) {
  int dots = 0;
  size_t segment = 0;  // length of the current segment
  for (char c : word) {
    if (c == '.') {
      if (segment == 0 || ++dots > 2) return false;
      segment = 0;
    } else if (isBase64Url(c)) {
      ++segment;
    } else {
      return false;
    }
  }
  return dots == 2;
}

// Whether any word of a decoded string value is a token ("Bearer <token>" included).
bool holdsToken(std::string_view text) {
  size_t start = 0;
  while (start <= text.size()) {
    size_t end = text.find_first_of(" \t", start);
    if (end == std::string_view::npos) end = text.size();
    if (isJwtShaped(text.substr(start, end - start))) return true;
    start = end + 1;
  }
  return false;
}

// The end (one past the closing quote) of the string literal that opens at `quote` in valid JSON.
size_t literalEnd(std::string_view text, size_t quote) {
  size_t i = quote + 1;
  while (text[i] != '"') i += text[i] == '\\' ? 2 : 1;
  return i + 1;
}

// Whether the string literal (quotes included) carries a token once its escapes are decoded.
bool literalHoldsToken(std::string_view literal) {
  std::string_view raw = literal.substr(1, literal.size() - 2);
  if (raw.find('.') == std::string_view::npos && raw.find('\\') == std::string_view::npos) return false;
  if (raw.find('\\') == std::string_view::npos) return holdsToken(raw);
  auto decoded = json::Parse(literal);
  return decoded.ok() && decoded->asString() && holdsToken(*decoded->asString());
}

}  // namespace

std::string maskCredentials(std::string_view message) {
  if (message.size() > kMaxShown) return fmt::format("<not shown: {} bytes>", message.size());
  auto members = json::ObjectMembers(message);
  if (!members) return fmt::format("<not a JSON object: {} bytes>", message.size());

  // The top-level "auth" values whatever they hold, then every other string anywhere (member
  // names included) that holds a token: a client may put it under any name or nested.
  std::string out;
  out.reserve(message.size());
  size_t copied = 0;
  auto mask = [&](size_t begin, size_t end) {
    out.append(message.substr(copied, begin - copied));
    out.append(kMask);
    copied = end;
  };
  auto maskTokensUpTo = [&](size_t end) {
    for (size_t i = copied; i < end; ++i) {
      if (message[i] != '"') continue;
      const size_t literal = literalEnd(message, i);
      if (literalHoldsToken(message.substr(i, literal - i))) mask(i, literal);
      i = literal - 1;
    }
  };
  for (const json::MemberSpan& m : *members) {
    if (!isAuth(m.name)) continue;
    maskTokensUpTo(m.begin);
    mask(m.begin, m.end);
  }
  maskTokensUpTo(message.size());
  out.append(message.substr(copied));
  return out;
}

}  // namespace realtime::websocket
